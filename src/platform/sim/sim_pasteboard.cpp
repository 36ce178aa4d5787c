/*
 * Models the pasteboard as generations of content. Replacing the content marks the old generation
 * stale, installs an empty one and raises the change count, while writes append to the current
 * generation and leave the count alone. Queries walk the stored items in order. Items handed out
 * share ownership of their generation and check its flag on each data read.
 */
#include "platform/sim/sim_pasteboard.h"

#include <algorithm>
#include <cctype>

#include "platform/sim/pasteboard_items.h"
#include "platform/sim/trace.h"

namespace mv::sim {

// One generation of pasteboard content. Items handed out keep it alive and ask it whether it is
// still on the pasteboard.
struct SimPasteboard::Content {
  std::vector<std::shared_ptr<const StoredPasteboardItem>> items;
  bool current = true;
};

class SimPasteboard::Item final : public PasteboardItem {
 public:
  Item(std::shared_ptr<const Content> content, std::shared_ptr<const StoredPasteboardItem> stored)
      : content_(std::move(content)), stored_(std::move(stored)) {}

  std::vector<std::string> types() const override { return stored_->types(); }
  Bytes dataForType(std::string_view type) const override {
    return content_->current ? stored_->dataForType(type) : nullptr;
  }

 private:
  // Shared ownership keeps the flag readable after the pasteboard has moved on to other content or
  // has been destroyed.
  std::shared_ptr<const Content> content_;
  std::shared_ptr<const StoredPasteboardItem> stored_;
};

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           // The casts matter: tolower is undefined for negative values, which a plain char
           // holding a non-ASCII byte may have.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes to bytes; a '%' that starts no escape stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    // The length test comes first so that neither digit is read past the end: "a%4" stays as it
    // is. "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded output is not scanned again, so "%2541"
    // becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 && (lo = hexValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "b". A path of slashes only, or an empty one, gives
// "/", and a name without a slash comes back whole.
std::string lastPathComponent(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

}  // namespace

std::optional<FileURL> parseFileURL(std::string_view data) {
  std::string path;
  if (startsWithNoCase(data, "file://")) {
    std::string_view rest = data.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    // The length test turns the prefix comparison into a full match, so a longer host that merely
    // begins with "localhost" is refused.
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost"))) return std::nullopt;
    rest = rest.substr(slash);
    // Query and fragment are cut before decoding, so an escaped "%3F" survives as a question mark
    // in the path. When neither is present, find_first_of gives npos and substr keeps everything.
    rest = rest.substr(0, rest.find_first_of("?#"));
    path = percentDecode(rest);
  } else if (!data.empty() && data.front() == '/') {
    // A plain path is taken literally; "%20" in it stays three characters.
    path = std::string(data);
  } else {
    return std::nullopt;
  }
  FileURL url;
  // Must come before the next statement, which moves the path away.
  url.lastPathComponent = lastPathComponent(path);
  url.path = std::move(path);
  return url;
}

SimPasteboard::SimPasteboard(Trace& trace) : trace_(trace), content_(std::make_shared<Content>()) {}

// Items may outlive the pasteboard; marking the content stale makes them give no data from then
// on.
SimPasteboard::~SimPasteboard() { content_->current = false; }

void SimPasteboard::startNewContent() {
  // The old generation has to be flagged before the pointer is replaced, since afterwards only the
  // items handed out may still reach it.
  content_->current = false;
  content_ = std::make_shared<Content>();
  ++changeCount_;
}

std::optional<std::vector<std::string>> SimPasteboard::types() {
  std::vector<std::string> out;
  for (const auto& item : content_->items) {
    for (const auto& [type, data] : item->pairs()) {
      if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    }
  }
  return out;
}

std::optional<std::vector<PasteboardItemRef>> SimPasteboard::items() {
  std::vector<PasteboardItemRef> out;
  out.reserve(content_->items.size());
  for (const auto& item : content_->items) out.push_back(std::make_shared<Item>(content_, item));
  return out;
}

int64_t SimPasteboard::clearContents() {
  startNewContent();
  trace_.line("pasteboard clear");
  return changeCount_;
}

// Earlier items stay in place, so a caller that wants this text alone has to call clearContents()
// first.
bool SimPasteboard::setString(std::string_view text) {
  auto item = std::make_shared<StoredPasteboardItem>();
  item->setData(makeBytes(std::string(text)), pasteboard_type::kString);
  content_->items.push_back(item);
  trace_.line("pasteboard write " + formatPasteboardItems({item}));
  return true;
}

bool SimPasteboard::writeObjects(const std::vector<PasteboardItemRef>& items) {
  std::vector<PasteboardItemRef> written;
  written.reserve(items.size());
  for (const PasteboardItemRef& source : items) {
    auto item = std::make_shared<StoredPasteboardItem>();
    // The data is read now and stored in a new item, so what was written stays readable here after
    // the source's own content is replaced. A stale source still lists its types but gives null
    // for each.
    for (const std::string& type : source->types()) item->setData(source->dataForType(type), type);
    content_->items.push_back(item);
    written.push_back(std::move(item));
  }
  trace_.line("pasteboard write " + formatPasteboardItems(written));
  return true;
}

std::optional<std::vector<FileURL>> SimPasteboard::fileURLs() {
  std::vector<FileURL> urls;
  for (const auto& item : content_->items) {
    Bytes data = item->dataForType(pasteboard_type::kFileURL);
    if (!data) continue;
    // Data that does not parse drops just that item; the later ones are still tried.
    if (auto url = parseFileURL(*data)) urls.push_back(std::move(*url));
  }
  if (urls.empty()) return std::nullopt;
  return urls;
}

std::optional<std::string> SimPasteboard::stringForType(std::string_view type) {
  for (const auto& item : content_->items) {
    if (Bytes data = item->dataForType(type)) return *data;
  }
  return std::nullopt;
}

std::optional<std::string> SimPasteboard::availableType(const std::vector<std::string_view>& wanted) {
  // The caller's order of types outranks the order of items: if A then B is wanted, and the first
  // item has only B but the second has A, the answer is A.
  for (std::string_view type : wanted) {
    for (const auto& item : content_->items) {
      if (item->dataForType(type)) return std::string(type);
    }
  }
  return std::nullopt;
}

void SimPasteboard::replace(std::vector<StoredPasteboardItem> items) {
  // The count moves once per call, even when the new list is empty.
  startNewContent();
  for (StoredPasteboardItem& item : items) {
    content_->items.push_back(std::make_shared<const StoredPasteboardItem>(std::move(item)));
  }
}

void SimPasteboard::clearByOther() { startNewContent(); }

void SimPasteboard::dumpPasteboard(Trace& trace) const {
  if (content_->items.empty()) {
    trace.dumpLine("(none)");
    return;
  }
  for (const auto& item : content_->items) trace.dumpLine(formatPasteboardItems({item}));
}

}  // namespace mv::sim
