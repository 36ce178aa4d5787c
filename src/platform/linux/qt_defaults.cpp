/*
 * Keeps typed settings as tagged text in one QSettings object. A setter turns its value into text
 * and passes it to write, which puts the type's tag in front and syncs; a getter asks read for the
 * text behind its own tag and then parses it. Failure at any step of reading, from a foreign
 * variant to a bad number, ends as nullopt. The path function only computes a string and creates
 * nothing on disk.
 */
#include "platform/linux/qt_defaults.h"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <charconv>
#include <cstdlib>

namespace mv::linux_platform {

namespace {

constexpr char kBoolTag[] = "bool:";
constexpr char kDoubleTag[] = "double:";
constexpr char kStringTag[] = "string:";

QString qKey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

std::string formatDouble(double value) {
  char buffer[64];
  // The shortest text that reads back as the same double, NaN and infinities included.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If the conversion fails there is no text to keep, so the result is empty, which parseDouble
  // rejects.
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end must be checked as well:
  // "0.35x" stops at the x and reads as missing instead of as 0.35.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

class QtDefaults final : public Defaults {
 public:
  explicit QtDefaults(const std::string& path) : settings_(QString::fromStdString(path), QSettings::IniFormat) {}
  QtDefaults(const QtDefaults&) = delete;
  QtDefaults& operator=(const QtDefaults&) = delete;

  std::optional<bool> boolForKey(std::string_view key) override {
    auto text = read(key, kBoolTag);
    // An absent optional equals neither word, so a missing key falls through to nullopt.
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
  }
  std::optional<double> doubleForKey(std::string_view key) override {
    auto text = read(key, kDoubleTag);
    return text ? parseDouble(*text) : std::nullopt;
  }
  std::optional<std::string> stringForKey(std::string_view key) override { return read(key, kStringTag); }

  void setBool(std::string_view key, bool value) override { write(key, kBoolTag, value ? "true" : "false"); }
  void setDouble(std::string_view key, double value) override { write(key, kDoubleTag, formatDouble(value)); }
  void setString(std::string_view key, std::string_view value) override { write(key, kStringTag, value); }

 private:
  // The text after `tag` when the stored value is a string that starts with it. QSettings turns
  // some hand-written values into other variants (lists, "@Variant(...)" blobs): those are not
  // ours and read as missing.
  std::optional<std::string> read(std::string_view key, std::string_view tag) {
    const QVariant value = settings_.value(qKey(key));
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    const std::string text = value.toString().toStdString();
    // compare clamps the length to the text, so a value shorter than the tag is a plain mismatch.
    // "bool:true" with the tag "bool:" leaves "true".
    if (text.compare(0, tag.size(), tag) != 0) return std::nullopt;
    return text.substr(tag.size());
  }

  void write(std::string_view key, std::string_view tag, std::string_view text) {
    std::string value(tag);
    value += text;
    settings_.setValue(qKey(key), QString::fromStdString(value));
    // setValue alone may stay in memory for a while; sync writes it out and also takes in what
    // other processes changed in the file.
    settings_.sync();
  }

  QSettings settings_;
};

}  // namespace

std::string defaultSettingsPath() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable fails this test too, since its first character is the terminator.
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
