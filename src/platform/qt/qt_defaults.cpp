#include "platform/qt/qt_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace mv::linux_platform {

namespace {

// One of the three value types: the tag its values are written with, how a tagged and an
// untagged text read as it, and what a warning says it expected.
template <class T>
struct Kind {
  std::string_view tag;
  std::optional<T> (*tagged)(std::string_view);
  std::optional<T> (*untagged)(std::string_view);
  const char* expected;
};

// A warning shows at most this many bytes of a value, so it stays one readable line.
constexpr size_t kShownValueBytes = 80;

QString qKey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string formatDouble(double value) {
  char buffer[64];
  // The shortest text that reads back as the same double, NaN and infinities included.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

// Exactly what formatDouble writes, NaN and infinities included.
std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A number as a person writes one: decimal or with an exponent, blanks around it, a sign;
// finite only, nothing after it (no unit).
std::optional<double> parseWrittenDouble(std::string_view text) {
  text = trimmed(text);
  if (startsWith(text, "+") && !startsWith(text.substr(1), "-")) text.remove_prefix(1);
  auto value = parseDouble(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<bool> parseBool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<bool> parseWrittenBool(std::string_view text) {
  const std::string word = lowercase(trimmed(text));
  if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
  if (word == "false" || word == "no" || word == "off" || word == "0") return false;
  return std::nullopt;
}

std::optional<std::string> parseString(std::string_view text) { return std::string(text); }

constexpr Kind<bool> kBool{"bool:", parseBool, parseWrittenBool, "true or false"};
constexpr Kind<double> kDouble{"double:", parseDouble, parseWrittenDouble, "a number"};
constexpr Kind<std::string> kString{"string:", parseString, parseString, "text"};
constexpr std::string_view kTags[] = {kBool.tag, kDouble.tag, kString.tag};

// Numbers that read as numbers but would leave the agent unusable: a hold time of zero or less
// takes every middle click for a recording, a huge one never starts any. Such a value counts
// as unreadable.
struct Range {
  std::string_view key;
  double low, high;
  const char* expected;
};
constexpr Range kRanges[] = {
    {"holdDelay", 0.15, 5, "a number of seconds from 0.15 to 5"},
    {"speechThreads", 0, 64, "a number from 0 to 64"},
};

const Range* rangeOf(std::string_view key) {
  for (const Range& range : kRanges) {
    if (range.key == key) return &range;
  }
  return nullptr;
}

// A value as a warning shows it: control characters escaped, a long one cut at a character.
std::string shown(std::string_view text) {
  std::string out;
  size_t used = 0;
  for (; used < text.size(); ++used) {
    const auto c = static_cast<unsigned char>(text[used]);
    if (out.size() >= kShownValueBytes && (c & 0xC0) != 0x80) break;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (used < text.size()) out += "...";
  return out;
}

// --- the file's lines, as QSettings reads them

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool iniBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool lineBreak(char c) { return c == '\n' || c == '\r'; }

// One entry of an INI file as QSettings reads one: from its first character past the blanks
// before it to where it ends, at a line break outside quotes, at a ';' that starts a comment
// outside quotes, or at the end of the file. A quoted text and a backslash carry an entry over
// line breaks.
struct IniEntry {
  size_t start = 0;
  size_t end = 0;
  std::optional<size_t> equals;  // its first '=' outside quotes
  // It runs to the end of the file inside quotes or after a backslash: a line added after it
  // would read as a part of it.
  bool open = false;
};

std::vector<IniEntry> scanIni(std::string_view data) {
  std::vector<IniEntry> entries;
  size_t i = startsWith(data, kByteOrderMark) ? kByteOrderMark.size() : 0;
  const size_t n = data.size();
  while (true) {
    while (i < n && iniBlank(data[i])) ++i;
    if (i >= n) break;
    if (data[i] == ';') {
      while (i < n && !lineBreak(data[i])) ++i;
      continue;
    }
    IniEntry entry;
    entry.start = i;
    bool quoted = false;
    bool continued = false;  // the last thing read was a backslash or a line break it escaped
    for (; i < n; ++i) {
      const char c = data[i];
      continued = false;
      if (c == '\\') {
        continued = i + 1 >= n || lineBreak(data[i + 1]);
        if (i + 1 >= n) continue;
        ++i;
        // A backslash takes a whole line break with it: \r\n or \n\r.
        if (i + 1 < n && ((data[i] == '\n' && data[i + 1] == '\r') || (data[i] == '\r' && data[i + 1] == '\n'))) ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (lineBreak(c) || c == ';')) {
        break;
      } else if (c == '=' && !quoted && !entry.equals) {
        entry.equals = i;
      }
    }
    entry.end = i;
    entry.open = i >= n && (quoted || continued);
    entries.push_back(entry);
  }
  return entries;
}

std::string_view slice(std::string_view data, size_t from, size_t to) { return data.substr(from, to - from); }

// The section an entry opens, when it is a section's header: the text between its brackets
// (or after its bracket, when it has no closing one), blanks trimmed.
std::optional<std::string_view> sectionOf(std::string_view data, const IniEntry& entry) {
  if (data[entry.start] != '[') return std::nullopt;
  std::string_view text = slice(data, entry.start + 1, entry.end);
  return trimmed(text.substr(0, text.find(']')));
}

// The key as QSettings writes it in a file: letters, digits, '-', '_' and '.' as they are, a
// '/' as '\', anything else %XX or %UXXXX.
std::string iniKey(std::string_view key) {
  std::string out;
  for (const QChar c : QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))) {
    const char16_t u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
        u == '.') {
      out += static_cast<char>(u);
    } else if (u == '/') {
      out += '\\';
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, u < 0x100 ? "%%%02X" : "%%U%04X", static_cast<unsigned>(u));
      out += escape;
    }
  }
  return out;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A value as QSettings reads it back as exactly `text`: as it is when it holds nothing QSettings
// reads otherwise, else quoted, with escapes for quotes, backslashes and control characters.
std::string iniValue(std::string_view text) {
  const bool plain = !text.empty() && !iniBlank(text.front()) && !iniBlank(text.back()) && text.front() != '@' &&
                     std::none_of(text.begin(), text.end(), [](char c) {
                       const auto u = static_cast<unsigned char>(c);
                       return u < 0x20 || u == 0x7f || std::strchr("\"\\;,=", c) != nullptr;
                     });
  if (plain) return std::string(text);
  std::string out = "\"";
  bool hexBefore = false;  // a \x escape reads every hex digit after it as its own
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool hex = hexBefore && isHexDigit(c);
    hexBefore = false;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f || hex) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
      hexBefore = true;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `data` with the line of `key` in the general section (the lines before any section, and those
// under [General]) holding `value`, and every other byte as it was: comments, blank lines,
// other keys and sections, the line's own blanks and comment, the line breaks. Of a key written
// more than once, the last line is the one QSettings reads, and the one changed. A key not in
// the file is added after the last key of the general section, else at its start, in the file's
// line breaks; a file without any gets one of its own.
std::string rewritten(std::string_view data, std::string_view key, std::string_view value) {
  const std::vector<IniEntry> entries = scanIni(data);
  const size_t bomEnd = startsWith(data, kByteOrderMark) ? kByteOrderMark.size() : 0;  // the mark stays first
  const std::string name = iniKey(key);
  const std::string encoded = iniValue(value);
  const IniEntry* found = nullptr;
  const IniEntry* lastKey = nullptr;       // the general section's last key
  const IniEntry* generalHeader = nullptr;  // the last [General]
  const IniEntry* firstHeader = nullptr;
  bool general = true;
  for (const IniEntry& entry : entries) {
    if (auto section = sectionOf(data, entry)) {
      general = lowercase(*section) == "general";
      if (general) generalHeader = &entry;
      if (!firstHeader) firstHeader = &entry;
      continue;
    }
    if (!general || !entry.equals) continue;
    lastKey = &entry;
    std::string_view written = trimmed(slice(data, entry.start, *entry.equals));
    // QSettings reads a key past one byte order mark before it, except right after the file's.
    if (entry.start != bomEnd && startsWith(written, kByteOrderMark)) written.remove_prefix(kByteOrderMark.size());
    if (written == name) found = &entry;
  }
  std::string out(data);
  if (found) {
    size_t from = *found->equals + 1;
    while (from < found->end && iniBlank(data[from])) ++from;
    size_t to = found->end;
    while (to > from && iniBlank(data[to - 1])) --to;
    return out.replace(from, to - from, encoded);
  }

  const size_t crlf = data.find("\r\n");
  const size_t lf = data.find('\n');
  const std::string eol = crlf != std::string_view::npos && crlf + 1 == lf ? "\r\n" : "\n";
  const std::string line = name + "=" + encoded;
  // The start of the line an entry is on, and the start of the line after its end.
  auto lineStart = [&](const IniEntry& entry) {
    size_t at = entry.start;
    while (at > bomEnd && !lineBreak(data[at - 1])) --at;
    return at;
  };
  auto insertAfter = [&](size_t at) {
    while (at < data.size() && !lineBreak(data[at])) ++at;
    if (at == data.size() && !data.empty() && lineBreak(data.back())) return out + line + eol;
    if (at == data.size()) return out + eol + line;  // no last line break, as before
    at += data.compare(at, 2, "\r\n") == 0 ? 2 : 1;
    return out.insert(at, line + eol);
  };
  if (lastKey) return lastKey->open ? out.insert(lineStart(*lastKey), line + eol) : insertAfter(lastKey->end);
  if (generalHeader) return insertAfter(generalHeader->end);
  if (firstHeader) return out.insert(lineStart(*firstHeader), line + eol);
  if (!entries.empty() && entries.back().open) return out.insert(lineStart(entries.back()), line + eol);
  if (std::all_of(data.begin(), data.end(), iniBlank)) return out + "[General]" + eol + line + eol;
  return insertAfter(data.size() - 1);
}

// --- the file on disk

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes it now, for the error a close can report (a write the file system took late).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Why a write did not reach the file: for standard error, and in brief for the HUD.
struct WriteFailure {
  std::string why;
  std::string brief;
};

WriteFailure failure(const std::string& what, int error) {
  return {what + " (" + std::strerror(error) + ")", std::strerror(error)};
}

// The file's bytes; empty when it does not exist. A file that is there but cannot be read, or
// is no file, is a failure: writing it anew would lose what it holds.
std::optional<WriteFailure> readWhole(const std::string& path, std::string& data, bool& exists,
                                      mode_t& mode) {
  // Not blocking: a FIFO in the file's place opens at once and is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A path through a file (ENOTDIR) holds no settings either: making its directory fails.
  exists = fd || (errno != ENOENT && errno != ENOTDIR);
  if (!fd) {
    if (!exists) return std::nullopt;
    return WriteFailure{std::string("it cannot be read (") + std::strerror(errno) + "), so it is left as it is",
                        "the settings file cannot be read"};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failure("it cannot be read", errno);
  if (S_ISDIR(info.st_mode)) return WriteFailure{"it is a directory", "the settings file is a folder"};
  if (!S_ISREG(info.st_mode)) return WriteFailure{"it is not a file", "the settings file is not a file"};
  mode = info.st_mode & 07777;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) return std::nullopt;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return WriteFailure{std::string("it cannot be read (") + std::strerror(errno) + "), so it is left as it is",
                          "the settings file cannot be read"};
    }
    data.append(buffer, static_cast<size_t>(got));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    data.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

long long milliseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Puts `data` in the place of `path` whole or not at all: written to a new file beside it,
// flushed to the disk, then renamed over it, so that a crash or a full disk leaves the old file
// or the new one and never a part of either.
std::optional<WriteFailure> replaceWhole(const std::string& path, std::string_view data, bool exists, mode_t mode) {
  const std::filesystem::path file(path);
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return failure("cannot make the directory " + file.parent_path().string(), error.value());
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));
  if (!fd) return failure("cannot make a file in " + file.parent_path().string(), errno);
  auto fail = [&](const char* what) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return failure(what, saved);
  };
  if (exists && ::fchmod(fd.get(), mode) != 0) return fail("cannot give the new file the old one's mode");
  if (!writeAll(fd.get(), data)) return fail("cannot write it");
  // QSettings reads the file again only when its size or time (in milliseconds) has changed:
  // the new one is made at least a millisecond younger than the old.
  struct stat before {}, now {};
  if (exists && ::stat(path.c_str(), &before) == 0 && ::fstat(fd.get(), &now) == 0 &&
      milliseconds(now.st_mtim) <= milliseconds(before.st_mtim)) {
    timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    times[1].tv_nsec += 1000000;
    if (times[1].tv_nsec >= 1000000000) {
      times[1].tv_sec += 1;
      times[1].tv_nsec -= 1000000000;
    }
    ::futimens(fd.get(), times);
  }
  if (::fsync(fd.get()) != 0) return fail("cannot write it");
  if (fd.close() != 0) return fail("cannot write it");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace it");
  // The rename itself is on the disk once the directory is.
  Fd directory(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return std::nullopt;
}

// The file a write goes to: the one a symbolic link leads to (a settings file kept with the
// user's other dotfiles stays where it is), else the path itself.
std::string writtenPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

class QtDefaults final : public Defaults {
 public:
  explicit QtDefaults(const std::string& path)
      : path_(path), settings_(QString::fromStdString(path), QSettings::IniFormat) {
    sayIfUnreadable();
  }
  QtDefaults(const QtDefaults&) = delete;
  QtDefaults& operator=(const QtDefaults&) = delete;

  std::optional<bool> boolForKey(std::string_view key) override { return read(key, kBool); }
  std::optional<double> doubleForKey(std::string_view key) override { return read(key, kDouble); }
  std::optional<std::string> stringForKey(std::string_view key) override { return read(key, kString); }

  void setBool(std::string_view key, bool value) override { write(key, kBool.tag, value ? "true" : "false"); }
  void setDouble(std::string_view key, double value) override { write(key, kDouble.tag, formatDouble(value)); }
  void setString(std::string_view key, std::string_view value) override { write(key, kString.tag, value); }

  void observeWriteFailures(std::function<void(const std::string& message)> observer) override {
    writeFailed_ = std::move(observer);
  }

 private:
  // A value with the kind's tag reads the way it was written; one without any tag reads as a
  // person would mean it. Anything else is missing, with a warning: a value with another
  // type's tag, a text that does not read as the kind, a value QSettings made into neither
  // text nor a list of texts.
  template <class T>
  std::optional<T> read(std::string_view key, const Kind<T>& kind) {
    std::optional<std::string> text;
    if (auto unsaved = unsaved_.find(key); unsaved != unsaved_.end()) {
      text = unsaved->second;
    } else {
      const QVariant value = settings_.value(qKey(key));
      if (!value.isValid() && !settings_.contains(qKey(key))) return std::nullopt;
      text = textOf(value);
    }
    if (text) {
      if (startsWith(*text, kind.tag)) {
        if (auto v = kind.tagged(std::string_view(*text).substr(kind.tag.size()))) return bounded(key, *text, *v);
      } else if (std::none_of(std::begin(kTags), std::end(kTags), [&](auto tag) { return startsWith(*text, tag); })) {
        if (auto v = kind.untagged(*text)) return bounded(key, *text, *v);
      }
    }
    warnOnce(key, text, kind.expected);
    return std::nullopt;
  }

  // A number outside its key's range (NaN too) is missing, with a warning.
  template <class T>
  std::optional<T> bounded(std::string_view key, const std::string& text, T value) {
    if constexpr (std::is_same_v<T, double>) {
      const Range* range = rangeOf(key);
      if (range && !(value >= range->low && value <= range->high)) {
        warnOnce(key, text, range->expected);
        return std::nullopt;
      }
    }
    return value;
  }

  // The text of a value. QSettings hands an unquoted value with commas back as a list, which
  // is joined again (the blanks around its commas are lost).
  static std::optional<std::string> textOf(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) return value.toString().toStdString();
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',').toStdString();
    return std::nullopt;
  }

  // The settings are read at every use: each key and value is reported once for the life of
  // the store, a value edited to another bad one again. A value that is not text is named by
  // its key alone.
  void warnOnce(std::string_view key, const std::optional<std::string>& text, const char* expected) {
    if (!warned_.emplace(std::string(key), text).second) return;
    std::string line = "murmurvane: the setting ";
    line += key;
    if (text) line += "=" + shown(*text);
    line += " in " + path_ + " is not " + expected + "; using the default\n";
    std::fputs(line.c_str(), stderr);
  }

  // The file is read, the key's line changed or added, and the whole put in the file's place.
  // A write that fails keeps the value for the life of the store, and says so on standard error
  // and to the observer.
  void write(std::string_view key, std::string_view tag, std::string_view text) {
    std::string value(tag);
    value += text;
    const std::string target = writtenPath(path_);
    std::string data;
    bool exists = false;
    mode_t mode = 0600;
    std::optional<WriteFailure> failed = readWhole(target, data, exists, mode);
    if (!failed) failed = replaceWhole(target, rewritten(data, key, value), exists, mode);
    if (!failed) {
      unsaved_.erase(std::string(key));
      settings_.sync();
      return;
    }
    unsaved_[std::string(key)] = value;
    std::string line = "murmurvane: cannot save the setting ";
    line += key;
    line += " in " + path_ + ": " + failed->why + "; the change holds until the agent quits\n";
    std::fputs(line.c_str(), stderr);
    if (writeFailed_) writeFailed_("Setting not saved: " + failed->brief);
  }

  // A file that is there but cannot be read gives the defaults: said once, at the start.
  void sayIfUnreadable() {
    std::string data;
    bool exists = false;
    mode_t mode = 0;
    if (auto failed = readWhole(path_, data, exists, mode)) {
      const std::string line = "murmurvane: cannot read the settings in " + path_ + ": " + failed->why + "; using the defaults\n";
      std::fputs(line.c_str(), stderr);
    }
  }

  const std::string path_;
  QSettings settings_;
  std::set<std::pair<std::string, std::optional<std::string>>> warned_;
  // Values whose write failed, tagged as written.
  std::map<std::string, std::string, std::less<>> unsaved_;
  std::function<void(const std::string& message)> writeFailed_;
};

}  // namespace

std::string defaultSettingsPath() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/murmurvane/murmurvane.ini";
}

std::unique_ptr<Defaults> createQtDefaults(const std::string& iniPath) { return std::make_unique<QtDefaults>(iniPath); }

}  // namespace mv::linux_platform
