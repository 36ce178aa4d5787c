#include "platform/qt/qt_clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <qguiapplication_platform.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/stderr_lines.h"
#include "platform/x11/x11_selection_reader.h"
#include "text/unicode.h"

namespace mv::desktop {

std::string fileURLLine(const std::string& data) {
  if (!data.empty() && data.front() == '/') return QUrl::fromLocalFile(QString::fromStdString(data)).toEncoded().toStdString();
  return data;
}

std::optional<FileURL> parseFileURL(const std::string& data) {
  QString path;
  if (!data.empty() && data.front() == '/') {
    path = QString::fromStdString(data);
  } else {
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(data), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0) return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) return std::nullopt;
    path = url.path(QUrl::FullyDecoded);
    if (!path.startsWith(QLatin1Char('/'))) return std::nullopt;
  }
  FileURL out;
  out.path = path.toStdString();
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
  out.lastPathComponent = trimmed == QLatin1String("/") ? "/" : trimmed.section(QLatin1Char('/'), -1).toStdString();
  return out;
}

std::shared_ptr<const StoredPasteboardItem> storedText(std::string_view text) {
  auto item = std::make_shared<StoredPasteboardItem>();
  item->setData(makeBytes(std::string(text)), pasteboard_type::kString);
  return item;
}

std::vector<std::shared_ptr<const StoredPasteboardItem>> storedCopies(const std::vector<PasteboardItemRef>& items) {
  std::vector<std::shared_ptr<const StoredPasteboardItem>> copies;
  for (const PasteboardItemRef& source : items) {
    if (!source) continue;
    auto item = std::make_shared<StoredPasteboardItem>();
    for (const std::string& type : source->types()) item->setData(source->dataForType(type), type);
    copies.push_back(std::move(item));
  }
  return copies;
}

std::optional<std::vector<FileURL>> fileURLsIn(const std::vector<PasteboardItemRef>& items) {
  std::vector<FileURL> out;
  for (const auto& item : items) {
    Bytes data = item->dataForType(pasteboard_type::kFileURL);
    if (!data) continue;
    if (auto url = parseFileURL(*data)) out.push_back(std::move(*url));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> stringIn(const std::vector<PasteboardItemRef>& items, std::string_view type) {
  for (const auto& item : items) {
    if (Bytes data = item->dataForType(type)) return *data;
  }
  return std::nullopt;
}

std::optional<std::string> firstOffered(const std::vector<std::string>& offered,
                                        const std::vector<std::string_view>& wanted) {
  for (std::string_view type : wanted) {
    if (std::find(offered.begin(), offered.end(), type) != offered.end()) return std::string(type);
  }
  return std::nullopt;
}

namespace {

constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kUtf8Text = "text/plain;charset=utf-8";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // QString::fromUtf8 drops it

// What X clients offer as text, under every name Qt may report it by.
bool isTextFormat(const QString& format) {
  static const QStringList kText = {QStringLiteral("text/plain"), QStringLiteral("text/plain;charset=utf-8"),
                                    QStringLiteral("UTF8_STRING"), QStringLiteral("STRING"),
                                    QStringLiteral("TEXT"),        QStringLiteral("COMPOUND_TEXT")};
  return kText.contains(format, Qt::CaseInsensitive);
}

// Targets of the selection protocol itself, and Qt's own stand-in for any image type.
bool isProtocolTarget(const QString& format) {
  static const QStringList kProtocol = {QStringLiteral("TARGETS"),      QStringLiteral("MULTIPLE"),
                                        QStringLiteral("TIMESTAMP"),    QStringLiteral("SAVE_TARGETS"),
                                        QStringLiteral("DELETE"),       QStringLiteral("INCR"),
                                        QStringLiteral("application/x-qt-image"),
                                        // X's own targets of the owner and its window, and
                                        // bitmaps that stand for no clip
                                        QStringLiteral("LENGTH"),       QStringLiteral("TARGET_SIZES"),
                                        QStringLiteral("CLIENT_WINDOW"), QStringLiteral("HOST_NAME"),
                                        QStringLiteral("USER"),         QStringLiteral("PROCESS"),
                                        QStringLiteral("INSERT_SELECTION"), QStringLiteral("INSERT_PROPERTY"),
                                        QStringLiteral("ATOM_PAIR"),    QStringLiteral("PIXMAP"),
                                        QStringLiteral("BITMAP"),       QStringLiteral("DRAWABLE")};
  return format.isEmpty() || kProtocol.contains(format);
}

std::string identifierForFormat(const QString& format) {
  if (isTextFormat(format)) return std::string(pasteboard_type::kString);
  if (format == QLatin1String("image/png")) return std::string(pasteboard_type::kPNG);
  if (format == QLatin1String("image/tiff")) return std::string(pasteboard_type::kTIFF);
  if (format == QLatin1String(kPasswordHint)) return std::string(pasteboard_type::kConcealed);
  return format.toStdString();
}

QByteArray toQByteArray(const Bytes& bytes) {
  return bytes ? QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())) : QByteArray();
}

Bytes toBytes(const QByteArray& data) { return makeBytes(std::string(data.constData(), static_cast<size_t>(data.size()))); }

// The URL lines of a text/uri-list: comments and blank lines dropped, line ends of any kind.
std::vector<std::string> uriLines(const QByteArray& list) {
  std::vector<std::string> out;
  for (QByteArray line : list.split('\n')) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    out.emplace_back(line.constData(), static_cast<size_t>(line.size()));
  }
  return out;
}

// A file URL item's data as a URL line: paths become file:// URLs with escapes.
QByteArray uriLine(const std::string& data) { return QByteArray::fromStdString(fileURLLine(data)); }


// Where an item's type comes from in the content another client offers.
struct Source {
  std::string identifier;
  QString format;   // the MIME format to read
  int uriIndex = -1;  // for a file URL: which line of the uri-list
};

// One copy of another client's as it was read: the formats it offers and each one's data, the
// text under "text" as UTF-8. Made whole or not at all: a copy that did not come whole holds
// nothing.
struct Content {
  enum class State {
    kReading,   // on its way
    kWhole,     // every format the owner answered for, or nothing when nobody owns the clipboard
    kTooLarge,  // more than a clip may hold
    kFailed,    // the owner was too slow, stalled or broke the transfer off
    kMarked,    // marked to be kept out of histories (a secret): its formats, none of its data
  };
  int64_t generation = 0;
  State state = State::kReading;
  QStringList formats;
  std::map<std::string, Bytes> data;
};

std::string dataKey(const QString& format) { return isTextFormat(format) ? std::string("text") : format.toStdString(); }

// The text of a text target as UTF-8 (invalid sequences replaced, a leading byte order mark
// dropped), or null. Well-formed UTF-8 is kept as it came, without a copy.
Bytes textAsUtf8(linux_platform::SelectionReader::Result& result) {
  if (result.data.empty()) return nullptr;  // what a failed transfer gives too
  const bool latin1 = result.type == "STRING";
  if (!latin1 && !result.data.starts_with(kByteOrderMark) && text::isWellFormedUtf8(result.data)) {
    return makeBytes(std::move(result.data));
  }
  const QByteArray raw = QByteArray::fromStdString(result.data);
  const QByteArray utf8 = latin1 ? QString::fromLatin1(raw).toUtf8() : QString::fromUtf8(raw).toUtf8();
  return utf8.isEmpty() ? nullptr : toBytes(utf8);
}

// Reads another client's copy whole, on a thread and an X connection of its own, so that no
// owner can hold up the program's main thread, where input is decided: the target list, then
// every format it names (the text once, from the best text target), within one clip's
// deadline and size together (clip_limits). The newest copy wins: asking for another one ends
// the read in progress at once, and so does the reader's end.
class ContentReader {
 public:
  // Called on the reader's thread with each copy read, whole or not; never after the reader's
  // end.
  using Deliver = std::function<void(Content)>;

  // Null when no connection of its own can be had (another windowing system than X11).
  static std::unique_ptr<ContentReader> open(Deliver deliver) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display()) return nullptr;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    auto selection = linux_platform::SelectionReader::open(
        x11->display(), "CLIPBOARD", linux_platform::SelectionReader::kDefaultStallTimeout, wake);
    if (!selection) {
      close(wake);
      return nullptr;
    }
    return std::unique_ptr<ContentReader>(new ContentReader(std::move(selection), wake, std::move(deliver)));
  }

  ~ContentReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake();
    wanted_.notify_all();
    thread_.join();
    selection_.reset();
    close(wake_);
  }
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  // Reads the copy of this generation next, leaving the one in progress.
  void request(int64_t generation) {
    {
      std::lock_guard lock(mutex_);
      request_ = generation;
    }
    wake();
    wanted_.notify_all();
  }

 private:
  using Outcome = linux_platform::SelectionReader::Outcome;
  using Budget = linux_platform::SelectionReader::Budget;

  ContentReader(std::unique_ptr<linux_platform::SelectionReader> selection, int wakeFd, Deliver deliver)
      : selection_(std::move(selection)), wake_(wakeFd), deliver_(std::move(deliver)), thread_([this] { run(); }) {}

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }

  void run() {
    int64_t done = -1;
    for (;;) {
      int64_t generation = 0;
      {
        std::unique_lock lock(mutex_);
        wanted_.wait(lock, [&] { return stop_ || request_ != done; });
        if (stop_) return;
        generation = request_;
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
      }
      Content content = readCopy(generation);
      done = generation;
      std::lock_guard lock(mutex_);
      if (stop_) return;
      // A newer copy was asked for meanwhile: this one is of no use.
      if (request_ == generation && content.state != Content::State::kReading) deliver_(std::move(content));
    }
  }

  // kReading when it was cancelled.
  Content readCopy(int64_t generation) {
    Content content;
    content.generation = generation;
    Budget budget = Budget::forClip();
    std::vector<std::string> targets;
    const Outcome listed = selection_->targets(targets, budget);
    if (listed != Outcome::kOk) return ended(std::move(content), listed);
    for (const std::string& target : targets) {
      if (static_cast<size_t>(content.formats.size()) >= clip_limits::kMaxTypes) break;
      const QString format = QString::fromStdString(target);
      if (isProtocolTarget(format)) continue;
      content.formats.append(format);
    }
    // A clipboard manager of its own kind (another history, the agent that put a secret there
    // for a moment) takes a read of marked content for an application's: none is made.
    if (std::any_of(content.formats.begin(), content.formats.end(),
                    [](const QString& f) { return pasteboard_type::isKeepOutMark(identifierForFormat(f)); })) {
      content.state = Content::State::kMarked;
      return content;
    }
    for (const QString& format : content.formats) {
      const std::string key = dataKey(format);
      if (content.data.count(key)) continue;
      Bytes data;
      const Outcome outcome = key == "text" ? readText(content.formats, budget, data)
                                            : readFormat(format.toStdString(), budget, data);
      if (outcome != Outcome::kOk && outcome != Outcome::kRefused) return ended(std::move(content), outcome);
      content.data.emplace(key, std::move(data));
    }
    content.state = Content::State::kWhole;
    return content;
  }

  // A copy that did not come whole holds nothing; one whose owner left is an empty clipboard.
  static Content ended(Content content, Outcome outcome) {
    content.formats.clear();
    content.data.clear();
    switch (outcome) {
      case Outcome::kNoOwner:
      case Outcome::kOwnerGone:
        content.state = Content::State::kWhole;
        break;
      case Outcome::kTooLarge:
        content.state = Content::State::kTooLarge;
        break;
      case Outcome::kCancelled:
        content.state = Content::State::kReading;
        break;
      default:
        content.state = Content::State::kFailed;
        break;
    }
    return content;
  }

  Outcome readFormat(const std::string& target, Budget& budget, Bytes& out) {
    auto result = selection_->read(target, budget);
    // An empty answer is what a failed transfer gives too: it reads as null.
    if (result.status == Outcome::kOk && !result.data.empty()) out = makeBytes(std::move(result.data));
    return result.status;
  }

  // The best text target offered, as UTF-8.
  Outcome readText(const QStringList& offered, Budget& budget, Bytes& out) {
    static const char* const kPreferred[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"};
    for (const char* target : kPreferred) {
      if (!offered.contains(QLatin1String(target), Qt::CaseInsensitive)) continue;
      auto result = selection_->read(target, budget);
      if (result.status == Outcome::kRefused) continue;
      if (result.status != Outcome::kOk) return result.status;
      if (result.type == "COMPOUND_TEXT") continue;  // an encoding of its own; another target may do
      out = textAsUtf8(result);
      return Outcome::kOk;
    }
    return Outcome::kOk;
  }

  std::unique_ptr<linux_platform::SelectionReader> selection_;
  int wake_;
  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  int64_t request_ = -1;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

// What QClipboard gives of another client's copy, read whole on the main thread: only where
// the program has no X connection of its own to read with.
Content readWithQt(int64_t generation) {
  Content content;
  content.generation = generation;
  content.state = Content::State::kWhole;
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!mime) return content;
  for (const QString& format : mime->formats()) {
    if (static_cast<size_t>(content.formats.size()) >= clip_limits::kMaxTypes) break;
    if (!isProtocolTarget(format)) content.formats.append(format);
  }
  if (std::any_of(content.formats.begin(), content.formats.end(),
                  [](const QString& f) { return pasteboard_type::isKeepOutMark(identifierForFormat(f)); })) {
    content.state = Content::State::kMarked;
    return content;
  }
  size_t total = 0;
  for (const QString& format : content.formats) {
    const std::string key = dataKey(format);
    if (content.data.count(key)) continue;
    // Text through QMimeData::text(), which decodes whichever text target the owner offers.
    const QByteArray bytes = key == "text" ? mime->text().toUtf8() : mime->data(format);
    total += static_cast<size_t>(bytes.size());
    if (total > clip_limits::kMaxClipBytes) {
      content.formats.clear();
      content.data.clear();
      content.state = Content::State::kTooLarge;
      return content;
    }
    content.data.emplace(key, bytes.isEmpty() ? nullptr : toBytes(bytes));
  }
  return content;
}

// The clipboard as the pasteboard's items see it: the change count, and the copy of another
// client's that belongs to it. Shared with every item handed out, which gives data only while
// its content is current.
class Reader {
 public:
  int64_t generation = 0;
  bool closed = false;
  std::shared_ptr<const Content> content = std::make_shared<Content>();

  bool current(int64_t itemGeneration) const { return !closed && itemGeneration == generation; }
  bool whole() const { return content->generation == generation && content->state == Content::State::kWhole; }

  Bytes read(int64_t itemGeneration, const Source& source) const {
    if (!current(itemGeneration) || !whole()) return nullptr;
    auto it = content->data.find(dataKey(source.format));
    if (it == content->data.end()) return nullptr;
    if (!it->second || source.uriIndex < 0) return it->second;
    std::vector<std::string> lines = uriLines(toQByteArray(it->second));
    if (static_cast<size_t>(source.uriIndex) >= lines.size()) return nullptr;
    return makeBytes(std::move(lines[static_cast<size_t>(source.uriIndex)]));
  }

  QStringList formats() const {
    const bool listed = content->state == Content::State::kWhole || content->state == Content::State::kMarked;
    return content->generation == generation && listed ? content->formats : QStringList();
  }
};

class ForeignItem final : public PasteboardItem {
 public:
  ForeignItem(std::shared_ptr<Reader> reader, int64_t generation, std::vector<Source> sources)
      : reader_(std::move(reader)), generation_(generation), sources_(std::move(sources)) {}

  std::vector<std::string> types() const override {
    std::vector<std::string> out;
    for (const Source& s : sources_) out.push_back(s.identifier);
    return out;
  }
  Bytes dataForType(std::string_view type) const override {
    for (const Source& s : sources_) {
      if (s.identifier == type) return reader_->read(generation_, s);
    }
    return nullptr;
  }

 private:
  std::shared_ptr<Reader> reader_;
  int64_t generation_;
  std::vector<Source> sources_;
};

// An item of the content the program put on the clipboard: its data while that content is
// still the clipboard's.
class OwnedItem final : public PasteboardItem {
 public:
  OwnedItem(std::shared_ptr<Reader> reader, int64_t generation, std::shared_ptr<const StoredPasteboardItem> stored)
      : reader_(std::move(reader)), generation_(generation), stored_(std::move(stored)) {}
  std::vector<std::string> types() const override { return stored_->types(); }
  Bytes dataForType(std::string_view type) const override {
    if (reader_->closed || reader_->generation != generation_) return nullptr;
    return stored_->dataForType(type);
  }

 private:
  std::shared_ptr<Reader> reader_;
  int64_t generation_;
  std::shared_ptr<const StoredPasteboardItem> stored_;
};

// The content the program puts on the clipboard. Qt asks it for a format's data each time
// another client requests that format, so it sees each read of its text.
class ReportingMime final : public QMimeData {
 public:
  // Called for each request for text, while Qt answers it; empty once nobody listens.
  std::shared_ptr<std::function<void()>> textRequested;

 protected:
  QVariant retrieveData(const QString& format, QMetaType type) const override {
    if (textRequested && *textRequested && isTextFormat(format)) (*textRequested)();
    return QMimeData::retrieveData(format, type);
  }
};

class QtPasteboard final : public Pasteboard {
 public:
  explicit QtPasteboard(bool shared) : reader_(std::make_shared<Reader>()), shared_(shared) {
    // Deliveries come from the reader's thread; they reach this object through its queue, and
    // none comes after the reader ends, which is before this object's context goes.
    contentReader_ = ContentReader::open([this](Content content) {
      QMetaObject::invokeMethod(
          &context_, [this, content = std::make_shared<const Content>(std::move(content))] { arrived(content); },
          Qt::QueuedConnection);
    });
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &context_, [this](QClipboard::Mode mode) {
      if (mode != QClipboard::Clipboard || publishing_) return;
      // Another client owns the selection now (or nobody does): our content is gone.
      owned_.clear();
      foreignChange();
    });
    // Whatever is on the clipboard at the start may be saved by the first paste.
    foreignChange();
  }
  ~QtPasteboard() override {
    // Content marked only for its moment on the clipboard goes to a clipboard manager at exit
    // (Qt hands it over when the application ends) without the mark, or the manager would drop
    // it: it is the user's content, put back.
    if (concealed_ && ownsContent()) {
      concealed_ = false;
      publish();
    }
    *textRequested_ = nullptr;
    reader_->closed = true;
    contentReader_.reset();
  }
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  int64_t changeCount() override { return reader_->generation; }

  std::optional<std::vector<std::string>> types() override {
    std::vector<std::string> out;
    auto add = [&](const std::string& type) {
      if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    };
    if (ownsContent()) {
      for (const auto& item : owned_) {
        for (const auto& type : item->types()) add(type);
      }
      if (concealed_) add(std::string(pasteboard_type::kConcealed));
    } else {
      for (const Source& s : foreignSources()) add(s.identifier);
    }
    return out;
  }

  std::optional<std::vector<PasteboardItemRef>> items() override {
    std::vector<PasteboardItemRef> out;
    if (ownsContent()) {
      for (const auto& item : owned_) out.push_back(std::make_shared<OwnedItem>(reader_, reader_->generation, item));
      return out;
    }
    // Every URL of a uri-list is an item of its own; the other types go with the first item.
    std::vector<Source> common;
    std::vector<Source> urls;
    for (Source& s : foreignSources()) (s.uriIndex >= 0 ? urls : common).push_back(std::move(s));
    if (urls.empty()) {
      if (!common.empty()) out.push_back(std::make_shared<ForeignItem>(reader_, reader_->generation, std::move(common)));
      return out;
    }
    for (size_t i = 0; i < urls.size(); ++i) {
      std::vector<Source> sources{urls[i]};
      if (i == 0) sources.insert(sources.end(), common.begin(), common.end());
      out.push_back(std::make_shared<ForeignItem>(reader_, reader_->generation, std::move(sources)));
    }
    return out;
  }

  void keepFromHistories() override { concealed_ = true; }
  bool reportsReads() const override { return true; }
  // QClipboard hears of another client's copy from the server (XFixes selection-owner events).
  bool reportsChanges() const override { return true; }
  bool sharedWithApplications() const override { return shared_; }
  bool holdsContent() const override { return ownsContent() || reader_->whole(); }

  int64_t clearContents() override {
    owned_.clear();
    concealed_ = false;
    publishing_ = true;
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    publishing_ = false;
    ownChange();
    return reader_->generation;
  }

  bool setString(std::string_view text) override {
    owned_.push_back(storedText(text));
    return publish();
  }

  bool writeObjects(const std::vector<PasteboardItemRef>& items) override {
    for (auto& item : storedCopies(items)) owned_.push_back(std::move(item));
    return publish();
  }

  std::optional<std::vector<FileURL>> fileURLs() override {
    return fileURLsIn(items().value_or(std::vector<PasteboardItemRef>{}));
  }

  std::optional<std::string> stringForType(std::string_view type) override {
    return stringIn(items().value_or(std::vector<PasteboardItemRef>{}), type);
  }

  // Looks at the offered types only; no data is transferred.
  std::optional<std::string> availableType(const std::vector<std::string_view>& wanted) override {
    return firstOffered(types().value_or(std::vector<std::string>{}), wanted);
  }

 private:
  // Every change of the count is reported from the event loop, those close together once; a
  // copy of another client's once it has been read, whole or not, so that whoever the report
  // sends to the pasteboard finds it there.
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

  // Our own content, or none: nothing to read.
  void ownChange() {
    ++reader_->generation;
    auto none = std::make_shared<Content>();
    none->generation = reader_->generation;
    none->state = Content::State::kWhole;
    reader_->content = std::move(none);
    report();
  }

  void foreignChange() {
    const int64_t generation = ++reader_->generation;
    if (QGuiApplication::clipboard()->ownsClipboard()) {
      // The change Qt tells of is its own taking of the selection, which the program made.
      reader_->content = std::make_shared<Content>(Content{generation, Content::State::kWhole, {}, {}});
      report();
      return;
    }
    if (contentReader_) {
      contentReader_->request(generation);
      return;
    }
    QMetaObject::invokeMethod(
        &context_,
        [this, generation] {
          if (generation == reader_->generation) arrived(std::make_shared<const Content>(readWithQt(generation)));
        },
        Qt::QueuedConnection);
  }

  void arrived(const std::shared_ptr<const Content>& content) {
    if (reader_->closed || content->generation != reader_->generation) return;
    reader_->content = content;
    // One line per copy: each is read once.
    if (content->state == Content::State::kFailed) {
      linux_platform::say("clipboard: the application that copied did not send its copy whole within " +
                          std::to_string(clip_limits::kReadDeadline.count() / 1000) +
                          " s; the history leaves it out and dictations are typed while it is on the clipboard");
    } else if (content->state == Content::State::kTooLarge && linux_platform::verbose()) {
      linux_platform::say("clipboard: a copy larger than " + std::to_string(clip_limits::kMaxClipBytes >> 20) +
                          " MiB is left out of the history; dictations are typed while it is on the clipboard");
    }
    report();
  }

  bool ownsContent() const { return !owned_.empty() && QGuiApplication::clipboard()->ownsClipboard(); }

  // The types another client offers, mapped to identifiers in the order it lists them.
  std::vector<Source> foreignSources() {
    std::vector<Source> out;
    auto seen = [&](const std::string& id) {
      return std::any_of(out.begin(), out.end(), [&](const Source& s) { return s.identifier == id && s.uriIndex < 0; });
    };
    for (const QString& format : reader_->formats()) {
      if (isProtocolTarget(format)) continue;
      if (format == QLatin1String(kUriList)) {
        Bytes list = reader_->read(reader_->generation, Source{"", format, -1});
        const size_t count = list ? uriLines(toQByteArray(list)).size() : 0;
        for (size_t i = 0; i < count; ++i) {
          out.push_back(Source{std::string(pasteboard_type::kFileURL), format, static_cast<int>(i)});
        }
        continue;
      }
      std::string id = identifierForFormat(format);
      if (!seen(id)) out.push_back(Source{std::move(id), format, -1});
    }
    return out;
  }

  // Puts the owned content on the clipboard as one MIME bundle. For a type several items
  // carry, the first item's data goes out; every file URL goes into the one uri-list.
  bool publish() {
    auto* mime = new ReportingMime();
    mime->textRequested = textRequested_;
    QByteArray uris;
    for (const auto& item : owned_) {
      for (const auto& [type, data] : item->pairs()) {
        if (type == pasteboard_type::kFileURL) {
          uris += uriLine(*data) + "\r\n";
        } else if (type == pasteboard_type::kString) {
          if (mime->hasFormat(QString::fromLatin1(kUtf8Text))) continue;
          mime->setData(QString::fromLatin1(kUtf8Text), toQByteArray(data));
          mime->setText(QString::fromUtf8(toQByteArray(data)));
        } else {
          const QString format = type == pasteboard_type::kPNG        ? QStringLiteral("image/png")
                                 : type == pasteboard_type::kTIFF       ? QStringLiteral("image/tiff")
                                 : type == pasteboard_type::kConcealed ? QString::fromLatin1(kPasswordHint)
                                                                        : QString::fromStdString(type);
          if (format.isEmpty() || mime->hasFormat(format)) continue;
          QByteArray bytes = toQByteArray(data);
          // The hint's value is kept as read; some managers send "1", a mark of ours "secret".
          if (type == pasteboard_type::kConcealed && bytes.isEmpty()) bytes = "secret";
          mime->setData(format, bytes);
        }
      }
    }
    if (!uris.isEmpty()) mime->setData(QString::fromLatin1(kUriList), uris);
    if (concealed_ && !mime->hasFormat(QString::fromLatin1(kPasswordHint))) {
      mime->setData(QString::fromLatin1(kPasswordHint), "secret");
    }
    publishing_ = true;
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    publishing_ = false;
    ownChange();
    published_ = reader_->generation;
    return QGuiApplication::clipboard()->ownsClipboard();
  }

  // A request is answered once Qt's handling of it returns: the report waits for that.
  void textRequested() {
    const int64_t generation = published_;
    QMetaObject::invokeMethod(
        &context_,
        [this, generation] {
          if (onTextRead && ownsContent() && generation == reader_->generation) onTextRead(generation);
        },
        Qt::QueuedConnection);
  }

  std::shared_ptr<Reader> reader_;
  bool shared_;
  std::vector<std::shared_ptr<const StoredPasteboardItem>> owned_;
  std::unique_ptr<ContentReader> contentReader_;
  bool publishing_ = false;
  bool concealed_ = false;
  bool changeReportPending_ = false;
  int64_t published_ = -1;  // the change count of the content last published
  // Shared with every bundle published: Qt keeps the last one past this object's end.
  std::shared_ptr<std::function<void()>> textRequested_ =
      std::make_shared<std::function<void()>>([this] { textRequested(); });
  QObject context_;
};

}  // namespace

std::unique_ptr<Pasteboard> makeQtPasteboard(bool shared) { return std::make_unique<QtPasteboard>(shared); }

bool offerTextAsPrimary(Pasteboard& pasteboard) {
  const std::optional<std::string> text = pasteboard.stringForType(pasteboard_type::kString);
  if (!text || text->empty()) return false;
  // Qt checks that it owns the selection before it returns, so the server has seen the owner
  // change before any key that asks for it.
  QGuiApplication::clipboard()->setText(QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())),
                                        QClipboard::Selection);
  return QGuiApplication::clipboard()->ownsSelection();
}

}  // namespace mv::desktop
