/*
 * Answers locale questions through ICU: the default locale is reduced to a plain identifier, which
 * also sets the language that display names are written in, and the resulting UTF-16 is returned
 * as UTF-8.
 */
#include "platform/linux/icu_locale.h"

#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>

namespace mv::linux_platform {

namespace {

constexpr char kFallback[] = "en_US";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> toUtf8(const UChar* text, int32_t length) {
  // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for two units),
  // so 10 units get 31 bytes, terminator included.
  std::string out(static_cast<size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text, length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(written));
  return out;
}

class IcuLocale final : public LocaleService {
 public:
  std::string currentIdentifier() override { return normalizedLocaleIdentifier(uloc_getDefault()); }

  // Only a language ICU knows has a display name: for anything else ICU would echo the code.
  std::optional<std::string> displayName(std::string_view identifier) override {
    const std::string id(identifier);
    if (id.empty()) return std::nullopt;
    const std::string display = currentIdentifier();
    UChar buffer[256];
    UErrorCode status = U_ZERO_ERROR;
    uloc_getDisplayLanguage(id.c_str(), display.c_str(), buffer, 256, &status);
    // The default warning is no failure to U_FAILURE, so it needs its own test.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING) return std::nullopt;
    status = U_ZERO_ERROR;
    const int32_t length = uloc_getDisplayName(id.c_str(), display.c_str(), buffer, 256, &status);
    // A name longer than the buffer fails here with an overflow error and yields no name, never a
    // cut one.
    if (U_FAILURE(status) || length <= 0) return std::nullopt;
    return toUtf8(buffer, length);
  }
};

}  // namespace

std::string normalizedLocaleIdentifier(std::string_view icuName) {
  // Keywords go: "de_DE@collation=phonebook" gives "de_DE". Without '@', npos keeps everything.
  std::string_view name = icuName.substr(0, icuName.find('@'));
  const std::string folded = lower(name);
  if (folded.empty() || folded == "c" || folded == "posix" || folded == "en_us_posix" || folded == "root") {
    return kFallback;
  }
  // Folding served only the comparison; the name keeps its case.
  return std::string(name);
}

std::unique_ptr<LocaleService> createIcuLocale() { return std::make_unique<IcuLocale>(); }

}  // namespace mv::linux_platform
