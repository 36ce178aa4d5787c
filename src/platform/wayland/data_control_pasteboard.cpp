#include "platform/wayland/data_control_pasteboard.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/stderr_lines.h"
#include "platform/qt/qt_clipboard.h"
#include "platform/wayland/data_control_protocol.h"
#include "platform/wayland/fd_reader.h"
#include "platform/wayland/mime_types.h"
#include "platform/wayland/wayland_connection.h"

namespace mv::wayland {

namespace {

namespace op = data_control_request;
using linux_platform::say;

// Listener layouts, one entry per event in the tables' order.
struct DeviceListener {
  void (*dataOffer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primarySelection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct OfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mimeType);
};
struct SourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mimeType, int32_t fd);
  void (*cancelled)(void* data, wl_proxy* source);
};

void destroyWith(wl_proxy* proxy, uint32_t opcode) {
  if (proxy) wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
}

// The URL lines of a text/uri-list: comments and blank lines dropped, line ends of any kind.
std::vector<std::string> uriLines(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] != '#') out.push_back(line.substr(first));
    start = end + 1;
  }
  return out;
}

// The pasteboard's part of the agent's connection to the compositor: the seat, the
// data-control manager, and whether the compositor is still there.
struct Connection {
  linux_platform::WaylandConnection& wayland;
  wl_proxy* seat = nullptr;
  wl_proxy* manager = nullptr;
  const DataControlInterfaces* interfaces = nullptr;
  std::function<void()> lost;
  int lostListener = 0;
  bool broken = false;

  explicit Connection(linux_platform::WaylandConnection& w) : wayland(w) {
    lostListener = wayland.addLostListener([this] {
      if (broken) return;
      broken = true;
      if (lost) lost();
    });
  }
  ~Connection() {
    wayland.removeLostListener(lostListener);
    destroyWith(manager, op::kManagerDestroy);
    if (seat) wl_proxy_destroy(seat);
  }

  // The request made must reach the compositor now: a read waits for its answer.
  void flush() {
    if (!broken) wayland.flush();
  }
};

// The selection another client offers: its types as announced, and each type's data, read
// whole off the main thread as soon as it is offered.
struct Selection {
  enum class State { kReading, kWhole, kFailed, kMarked };
  wl_proxy* offer = nullptr;  // null once replaced
  int64_t generation = 0;
  std::vector<std::string> mimes;
  std::map<std::string, Bytes> cache;
  State state = State::kReading;
};

// An item of another client's content: its data read when asked for, while that content is
// the clipboard's.
class ForeignItem;

// A transfer of the agent's data to a reader, written as fast as the reader takes it.
struct Write {
  int fd = -1;
  Bytes data;
  size_t done = 0;
  std::unique_ptr<QSocketNotifier> notifier;
  ~Write() {
    notifier.reset();
    if (fd >= 0) close(fd);
  }
};

// A source of the agent's: the data it offers, by MIME type.
struct OwnSource {
  wl_proxy* proxy = nullptr;
  std::map<std::string, Bytes> data;
  int64_t generation = 0;
};

class DataControlPasteboard final : public Pasteboard {
 public:
  explicit DataControlPasteboard(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)),
        // Deliveries come from the reader's thread through this object's queue, none after the
        // reader ends, which is before the queue's context goes.
        transfers_(std::make_unique<TransferReader>([this](TransferReader::Read read) {
          QMetaObject::invokeMethod(
              &context_, [this, read = std::make_shared<TransferReader::Read>(std::move(read))] { arrived(*read); },
              Qt::QueuedConnection);
        })) {
    // A reader that goes away in the middle of a write must cost an error, not the process.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    connection_->lost = [this] { dropAll(); };
    device_ = static_cast<wl_proxy*>(wl_proxy_marshal_flags(
        connection_->manager, op::kManagerGetDevice, connection_->interfaces->device,
        wl_proxy_get_version(connection_->manager), 0, nullptr, connection_->seat));
    static const DeviceListener kDevice = {&onDataOffer, &onSelection, &onFinished, &onPrimarySelection};
    wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&kDevice)), this);
    connection_->flush();
  }

  ~DataControlPasteboard() override {
    // Content marked only for its moment on the clipboard stays there without the mark: it is
    // the user's, put back, and a clipboard manager that keeps the clipboard alive after its
    // owner goes must not skip it.
    if (concealed_ && own_ && !connection_->broken) {
      concealed_ = false;
      publish();
    }
    dropAll();
    transfers_.reset();
  }
  DataControlPasteboard(const DataControlPasteboard&) = delete;
  DataControlPasteboard& operator=(const DataControlPasteboard&) = delete;

  int64_t changeCount() override { return generation_; }

  std::optional<std::vector<std::string>> types() override {
    std::vector<std::string> out;
    auto add = [&](const std::string& type) {
      if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    };
    if (own_) {
      for (const auto& item : owned_) {
        for (const auto& type : item->types()) add(type);
      }
      if (concealed_) add(std::string(pasteboard_type::kConcealed));
      return out;
    }
    if (!selection_) return out;
    for (const std::string& id : identifiersForOffer(selection_->mimes)) add(id);
    return out;
  }

  std::optional<std::vector<PasteboardItemRef>> items() override;

  void keepFromHistories() override { concealed_ = true; }
  bool reportsReads() const override { return true; }
  bool reportsChanges() const override { return true; }
  bool holdsContent() const override {
    return own_ || !selection_ || selection_->state == Selection::State::kWhole;
  }

  int64_t clearContents() override {
    owned_.clear();
    concealed_ = false;
    // Destroying the source empties the clipboard; the compositor's word of that is our own.
    dropSource();
    if (selection_) {
      forget(*selection_);
      selection_.reset();
    }
    bump();
    return generation_;
  }

  bool setString(std::string_view text) override {
    owned_.push_back(desktop::storedText(text));
    return publish();
  }

  bool writeObjects(const std::vector<PasteboardItemRef>& items) override {
    for (auto& item : desktop::storedCopies(items)) owned_.push_back(std::move(item));
    return publish();
  }

  std::optional<std::vector<FileURL>> fileURLs() override {
    return desktop::fileURLsIn(items().value_or(std::vector<PasteboardItemRef>{}));
  }

  std::optional<std::string> stringForType(std::string_view type) override {
    return desktop::stringIn(items().value_or(std::vector<PasteboardItemRef>{}), type);
  }

  std::optional<std::string> availableType(const std::vector<std::string_view>& wanted) override {
    return desktop::firstOffered(types().value_or(std::vector<std::string>{}), wanted);
  }

  // The data of one identifier of the current foreign selection `s`, read at most once.
  Bytes read(const std::shared_ptr<Selection>& s, std::string_view identifier, int uriIndex) {
    if (!s || s != selection_ || !s->offer) return nullptr;
    if (identifier == pasteboard_type::kString) {
      const std::optional<std::string> mime = bestTextMime(s->mimes);
      return mime ? readMime(*s, *mime, true) : nullptr;
    }
    if (identifier == pasteboard_type::kFileURL) {
      Bytes list = readMime(*s, std::string(kUriList), false);
      if (!list || uriIndex < 0) return list;
      std::vector<std::string> lines = uriLines(*list);
      if (static_cast<size_t>(uriIndex) >= lines.size()) return nullptr;
      return makeBytes(std::move(lines[static_cast<size_t>(uriIndex)]));
    }
    for (const std::string& mime : s->mimes) {
      if (identifierForMime(mime) == identifier) return readMime(*s, mime, false);
    }
    return nullptr;
  }

 private:
  static DataControlPasteboard* self(void* data) { return static_cast<DataControlPasteboard*>(data); }

  // ---- the compositor's events
  static void onDataOffer(void* data, wl_proxy*, wl_proxy* offer) {
    static const OfferListener kOffer = {&onOfferType};
    auto* announced = new std::vector<std::string>();
    wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(&kOffer)), announced);
    self(data)->announced_.push_back(offer);
  }
  static void onOfferType(void* data, wl_proxy*, const char* mime) {
    auto* types = static_cast<std::vector<std::string>*>(data);
    // However many a client announces, a few hundred are all anyone reads.
    if (types->size() < kMaxTypes && mime) types->emplace_back(mime);
  }
  static void onSelection(void* data, wl_proxy*, wl_proxy* offer) { self(data)->selectionChanged(offer); }
  static void onPrimarySelection(void* data, wl_proxy*, wl_proxy* offer) { self(data)->destroyOffer(offer); }
  static void onFinished(void* data, wl_proxy*) {
    DataControlPasteboard* me = self(data);
    say("clipboard: the compositor ended the agent's clipboard access; copies are no longer recorded");
    me->dropAll();
  }
  static void onSend(void* data, wl_proxy* source, const char* mime, int32_t fd) { self(data)->send(source, mime, fd); }
  static void onCancelled(void* data, wl_proxy* source) { self(data)->cancelled(source); }

  // Takes the announced offer (and its types) out of the list; null for an offer never seen.
  std::optional<std::vector<std::string>> takeAnnounced(wl_proxy* offer) {
    auto it = std::find(announced_.begin(), announced_.end(), offer);
    if (it == announced_.end()) return std::nullopt;
    announced_.erase(it);
    auto* types = static_cast<std::vector<std::string>*>(wl_proxy_get_user_data(offer));
    std::vector<std::string> out = std::move(*types);
    delete types;
    wl_proxy_set_user_data(offer, nullptr);
    return out;
  }

  void destroyOffer(wl_proxy* offer) {
    if (!offer) return;
    takeAnnounced(offer);
    destroyWith(offer, op::kOfferDestroy);
  }

  void forget(Selection& s) {
    destroyWith(s.offer, op::kOfferDestroy);
    s.offer = nullptr;
  }

  void selectionChanged(wl_proxy* offer) {
    // While a source of ours is the selection (or about to be: the compositor tells of the
    // change that made it so, and of clearing the one before), the news is our own content.
    if (own_) {
      destroyOffer(offer);
      return;
    }
    if (selection_) forget(*selection_);
    selection_.reset();
    if (!offer) {
      bump();
      return;
    }
    auto s = std::make_shared<Selection>();
    s->mimes = takeAnnounced(offer).value_or(std::vector<std::string>{});
    s->offer = offer;
    selection_ = s;
    ++generation_;
    s->generation = generation_;
    startReads(*s);
  }

  // Asks for every type the history and a paste's save would read, at once, and hands the
  // pipes to the reader's thread; the change is reported once they are in. Content marked to
  // be kept out of histories is not read at all: whoever offers it may take a read for a
  // paste's.
  void startReads(Selection& s) {
    const std::vector<std::string> ids = identifiersForOffer(s.mimes);
    if (std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return pasteboard_type::isKeepOutMark(id); })) {
      s.state = Selection::State::kMarked;
      report();
      return;
    }
    std::vector<std::string> wanted;
    for (const std::string& id : ids) {
      if (id == pasteboard_type::kString) {
        if (auto mime = bestTextMime(s.mimes)) wanted.push_back(*mime);
      } else if (id == pasteboard_type::kFileURL) {
        wanted.emplace_back(kUriList);
      } else {
        for (const std::string& mime : s.mimes) {
          if (identifierForMime(mime) == id) {
            wanted.push_back(mime);
            break;
          }
        }
      }
    }
    TransferReader::Copy copy;
    copy.generation = s.generation;
    for (const std::string& mime : wanted) {
      int fds[2];
      if (connection_->broken || pipe2(fds, O_CLOEXEC) != 0) break;
      wl_proxy_marshal_flags(s.offer, op::kOfferReceive, nullptr, wl_proxy_get_version(s.offer), 0, mime.c_str(), fds[1]);
      close(fds[1]);
      copy.fds.push_back(fds[0]);
      reading_.push_back(mime);
    }
    if (copy.fds.size() != wanted.size()) {
      for (int fd : copy.fds) close(fd);
      reading_.clear();
      s.state = Selection::State::kFailed;
      report();
      return;
    }
    connection_->flush();
    readingMimes_ = std::move(reading_);
    reading_.clear();
    transfers_->read(std::move(copy));
  }

  void arrived(TransferReader::Read& read) {
    const std::shared_ptr<Selection> s = selection_;
    if (!s || own_ || read.generation != s->generation || s->state != Selection::State::kReading) return;
    if (read.outcome != ReadOutcome::kOk) {
      s->state = Selection::State::kFailed;
      if (read.outcome != ReadOutcome::kTooLarge || linux_platform::verbose()) {
        say("clipboard: the application that copied " + describe(read.outcome, limits_) +
            "; that copy is left out of the history and dictations are typed while it is on the clipboard");
      }
      report();
      return;
    }
    for (size_t i = 0; i < readingMimes_.size() && i < read.data.size(); ++i) {
      const std::string& mime = readingMimes_[i];
      const bool text = isTextMime(mime);
      std::string& data = read.data[i];
      s->cache.emplace(mime, text ? textAsUtf8(mime, std::move(data)) : data.empty() ? nullptr : makeBytes(std::move(data)));
    }
    s->state = Selection::State::kWhole;
    report();
  }

  void send(wl_proxy* source, const char* mime, int32_t fd) {
    const OwnSource* own = own_ && own_->proxy == source ? &*own_ : nullptr;
    auto it = own && mime ? own->data.find(mime) : std::map<std::string, Bytes>::const_iterator{};
    if (!own || it == own->data.end() || !it->second) {
      close(fd);
      return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto write = std::make_unique<Write>();
    write->fd = fd;
    write->data = it->second;
    Write* w = write.get();
    writes_.push_back(std::move(write));
    if (!writeSome(*w)) {
      w->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
      QObject::connect(w->notifier.get(), &QSocketNotifier::activated, &context_, [this, w] {
        if (writeSome(*w)) finishWrite(w);
      });
    } else {
      finishWrite(w);
    }
    if (!isTextMime(mime)) return;
    // Reported once the request is handled, as the X11 pasteboard reports a read.
    const int64_t generation = own->generation;
    QMetaObject::invokeMethod(
        &context_,
        [this, generation] {
          if (onTextRead && own_ && own_->generation == generation && generation_ == generation) onTextRead(generation);
        },
        Qt::QueuedConnection);
  }

  // True once the write is over, done or failed.
  static bool writeSome(Write& w) {
    const std::string& bytes = *w.data;
    while (w.done < bytes.size()) {
      const ssize_t n = ::write(w.fd, bytes.data() + w.done, bytes.size() - w.done);
      if (n > 0) {
        w.done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return !(n < 0 && errno == EAGAIN);
    }
    return true;
  }

  void finishWrite(Write* w) {
    // The notifier may be the caller: the write goes from the event loop.
    if (w->notifier) w->notifier->setEnabled(false);
    QMetaObject::invokeMethod(
        &context_,
        [this, w] { writes_.remove_if([w](const std::unique_ptr<Write>& x) { return x.get() == w; }); },
        Qt::QueuedConnection);
  }

  void cancelled(wl_proxy* source) {
    if (own_ && own_->proxy == source) {
      // Another client's content replaced ours: its selection event follows.
      own_.reset();
      owned_.clear();
      concealed_ = false;
      bump();
    }
    destroyWith(source, op::kSourceDestroy);
  }

  void dropSource() {
    if (!own_) return;
    destroyWith(own_->proxy, op::kSourceDestroy);
    own_.reset();
    connection_->flush();
  }

  // Everything the compositor gave goes, as when it is gone.
  void dropAll() {
    dropSource();
    if (selection_) forget(*selection_);
    selection_.reset();
    for (wl_proxy* offer : std::vector<wl_proxy*>(announced_)) destroyOffer(offer);
    destroyWith(device_, op::kDeviceDestroy);
    device_ = nullptr;
    writes_.clear();
  }

  // Puts the owned content on the clipboard as one source. For a type several items carry,
  // the first item's data goes out; every file URL goes into the one uri-list.
  bool publish() {
    dropSource();
    bump();
    if (!device_ || connection_->broken) return false;
    OwnSource own;
    own.generation = generation_;
    std::vector<std::string> order;
    auto offer = [&](const std::string& mime, Bytes data) {
      if (!data || own.data.count(mime)) return;
      own.data.emplace(mime, std::move(data));
      order.push_back(mime);
    };
    std::string uris;
    for (const auto& item : owned_) {
      for (const auto& [type, data] : item->pairs()) {
        if (!data) continue;
        if (type == pasteboard_type::kFileURL) {
          uris += desktop::fileURLLine(*data) + "\r\n";
          continue;
        }
        // The hint's value is kept as read; some managers send "1", a mark of ours "secret".
        Bytes bytes = type == pasteboard_type::kConcealed && data->empty() ? makeBytes("secret") : data;
        for (const std::string& mime : mimesForIdentifier(type)) offer(mime, bytes);
      }
    }
    if (!uris.empty()) offer(std::string(kUriList), makeBytes(std::move(uris)));
    if (concealed_) offer(std::string(kPasswordHint), makeBytes("secret"));
    if (order.empty()) return false;

    wl_proxy* manager = connection_->manager;
    own.proxy = static_cast<wl_proxy*>(wl_proxy_marshal_flags(manager, op::kManagerCreateSource,
                                                              connection_->interfaces->source,
                                                              wl_proxy_get_version(manager), 0, nullptr));
    if (!own.proxy) return false;
    static const SourceListener kSource = {&onSend, &onCancelled};
    wl_proxy_add_listener(own.proxy, reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(&kSource)), this);
    for (const std::string& mime : order) {
      wl_proxy_marshal_flags(own.proxy, op::kSourceOffer, nullptr, wl_proxy_get_version(own.proxy), 0, mime.c_str());
    }
    wl_proxy_marshal_flags(device_, op::kDeviceSetSelection, nullptr, wl_proxy_get_version(device_), 0, own.proxy);
    own_ = std::move(own);
    connection_->flush();
    return !connection_->broken;
  }

  // What the reader's thread brought of `mime`: nothing is read here.
  Bytes readMime(Selection& s, const std::string& mime, bool /*text*/) {
    if (s.state != Selection::State::kWhole) return nullptr;
    auto it = s.cache.find(mime);
    return it == s.cache.end() ? nullptr : it->second;
  }

  // Every change of the count is reported from the event loop, those close together once;
  // another client's copy once it has been read.
  void bump() {
    ++generation_;
    report();
  }
  void report() {
    if (changeReportPending_) return;
    changeReportPending_ = true;
    QMetaObject::invokeMethod(
        &context_,
        [this] {
          changeReportPending_ = false;
          if (onChange) onChange();
        },
        Qt::QueuedConnection);
  }

  static constexpr size_t kMaxTypes = 256;

  std::unique_ptr<Connection> connection_;
  wl_proxy* device_ = nullptr;
  std::vector<wl_proxy*> announced_;       // offers whose selection event has not come yet
  std::shared_ptr<Selection> selection_;   // another client's, or null
  std::optional<OwnSource> own_;           // the source of ours that is (or is becoming) the selection
  std::vector<std::shared_ptr<const StoredPasteboardItem>> owned_;
  std::list<std::unique_ptr<Write>> writes_;
  bool concealed_ = false;
  bool changeReportPending_ = false;
  int64_t generation_ = 0;
  ReadLimits limits_;
  std::vector<std::string> reading_;       // the MIME types asked for, while the pipes are made
  std::vector<std::string> readingMimes_;  // the newest copy's, in the order of its pipes
  QObject context_;
  std::unique_ptr<TransferReader> transfers_;

  friend class ForeignItem;
};

class ForeignItem final : public PasteboardItem {
 public:
  struct Type {
    std::string identifier;
    int uriIndex = -1;  // for a file URL: which line of the uri-list
  };
  ForeignItem(DataControlPasteboard& pasteboard, std::shared_ptr<Selection> selection, std::vector<Type> types)
      : pasteboard_(pasteboard), selection_(std::move(selection)), types_(std::move(types)) {}
  std::vector<std::string> types() const override {
    std::vector<std::string> out;
    for (const Type& t : types_) out.push_back(t.identifier);
    return out;
  }
  Bytes dataForType(std::string_view type) const override {
    auto s = selection_.lock();
    for (const Type& t : types_) {
      if (t.identifier == type) return pasteboard_.read(s, t.identifier, t.uriIndex);
    }
    return nullptr;
  }

 private:
  // Items are used on the main thread while the pasteboard lives (the platform owns it).
  DataControlPasteboard& pasteboard_;
  std::weak_ptr<Selection> selection_;
  std::vector<Type> types_;
};

// An item of the agent's own content: its data while that content is the clipboard's.
class OwnedItem final : public PasteboardItem {
 public:
  OwnedItem(std::shared_ptr<const StoredPasteboardItem> stored) : stored_(std::move(stored)) {}
  std::vector<std::string> types() const override { return stored_->types(); }
  Bytes dataForType(std::string_view type) const override { return stored_->dataForType(type); }

 private:
  std::shared_ptr<const StoredPasteboardItem> stored_;
};

std::optional<std::vector<PasteboardItemRef>> DataControlPasteboard::items() {
  std::vector<PasteboardItemRef> out;
  if (own_) {
    for (const auto& item : owned_) out.push_back(std::make_shared<OwnedItem>(item));
    return out;
  }
  if (!selection_) return out;
  // Every URL of a uri-list is an item of its own; the other types go with the first item.
  std::vector<ForeignItem::Type> common;
  size_t urls = 0;
  for (const std::string& id : identifiersForOffer(selection_->mimes)) {
    if (id != pasteboard_type::kFileURL) {
      common.push_back({id, -1});
      continue;
    }
    Bytes list = read(selection_, id, -1);
    urls = list ? uriLines(*list).size() : 0;
  }
  if (urls == 0) {
    if (!common.empty()) out.push_back(std::make_shared<ForeignItem>(*this, selection_, std::move(common)));
    return out;
  }
  for (size_t i = 0; i < urls; ++i) {
    std::vector<ForeignItem::Type> types{{std::string(pasteboard_type::kFileURL), static_cast<int>(i)}};
    if (i == 0) types.insert(types.end(), common.begin(), common.end());
    out.push_back(std::make_shared<ForeignItem>(*this, selection_, std::move(types)));
  }
  return out;
}

}  // namespace

std::unique_ptr<Pasteboard> openDataControlPasteboard(linux_platform::WaylandConnection& wayland, std::string& error) {
  auto connection = std::make_unique<Connection>(wayland);
  // The standard name wins over the wlroots one where a compositor offers both.
  for (const DataControlInterfaces* candidate : {&extDataControl(), &wlrDataControl()}) {
    if (wayland.versionOf(candidate->manager->name) == 0) continue;
    connection->manager = static_cast<wl_proxy*>(wayland.bind(candidate->manager, candidate->version));
    connection->interfaces = candidate;
    break;
  }
  if (!connection->manager) {
    error = "the compositor offers no data-control clipboard access (zwlr_data_control_manager_v1 or "
            "ext_data_control_manager_v1)";
    return nullptr;
  }
  connection->seat = static_cast<wl_proxy*>(wayland.bind(&wl_seat_interface, 1));
  if (!connection->seat) {
    error = "the compositor offers no seat";
    return nullptr;
  }
  auto pasteboard = std::make_unique<DataControlPasteboard>(std::move(connection));
  // The compositor answers the device with the current selection: known before the first use,
  // which may come before the event loop runs (a paste saves the user's clip first).
  if (!wayland.roundtrip()) {
    error = "the compositor went away while telling the clipboard's content";
    return nullptr;
  }
  return pasteboard;
}

}  // namespace mv::wayland
