#include "platform/qt/qt_defaults.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <type_traits>
#include <utility>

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

class QtDefaults final : public Defaults {
 public:
  explicit QtDefaults(const std::string& path)
      : path_(path), settings_(QString::fromStdString(path), QSettings::IniFormat) {}
  QtDefaults(const QtDefaults&) = delete;
  QtDefaults& operator=(const QtDefaults&) = delete;

  std::optional<bool> boolForKey(std::string_view key) override { return read(key, kBool); }
  std::optional<double> doubleForKey(std::string_view key) override { return read(key, kDouble); }
  std::optional<std::string> stringForKey(std::string_view key) override { return read(key, kString); }

  void setBool(std::string_view key, bool value) override { write(key, kBool.tag, value ? "true" : "false"); }
  void setDouble(std::string_view key, double value) override { write(key, kDouble.tag, formatDouble(value)); }
  void setString(std::string_view key, std::string_view value) override { write(key, kString.tag, value); }

 private:
  // A value with the kind's tag reads the way it was written; one without any tag reads as a
  // person would mean it. Anything else is missing, with a warning: a value with another
  // type's tag, a text that does not read as the kind, a value QSettings made into neither
  // text nor a list of texts.
  template <class T>
  std::optional<T> read(std::string_view key, const Kind<T>& kind) {
    const QVariant value = settings_.value(qKey(key));
    if (!value.isValid() && !settings_.contains(qKey(key))) return std::nullopt;
    const std::optional<std::string> text = textOf(value);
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

  void write(std::string_view key, std::string_view tag, std::string_view text) {
    std::string value(tag);
    value += text;
    settings_.setValue(qKey(key), QString::fromStdString(value));
    settings_.sync();
  }

  const std::string path_;
  QSettings settings_;
  std::set<std::pair<std::string, std::optional<std::string>>> warned_;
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
