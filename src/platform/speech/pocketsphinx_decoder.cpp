#include "platform/speech/pocketsphinx_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sphinxbase/err.h>

#include "platform/speech/pocketsphinx_recognizer.h"
#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace speech_internal {

namespace {

thread_local std::string* tErrors = nullptr;
int gProbeFd = -1;

void sphinxLog(void*, err_lvl_t level, const char* format, ...) {
  if (level != ERR_WARN && level != ERR_ERROR && level != ERR_FATAL) return;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Messages come as `ERROR: "file.c", line 12: text`; only the text is for people. A system
  // error adds a line with the errno text, which after a short read is stale: only the first
  // line is kept.
  std::string_view text(buffer);
  if (size_t at = text.find("\", line "); at != std::string_view::npos) {
    if (size_t colon = text.find(": ", at); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return;
  if (gProbeFd >= 0) {
    if (level == ERR_WARN) return;
    std::string line = std::string(text) + "\n";
    [[maybe_unused]] ssize_t written = ::write(gProbeFd, line.data(), line.size());
    return;
  }
  if (tErrors && level != ERR_WARN) addMessage(*tErrors, text);
  relay(kLibrary, text);
  if (level == ERR_FATAL) sayLibraryEndsAgent("the speech recognizer (pocketsphinx)");
}

}  // namespace

void routeLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The configuration dump goes to the log file rather than through the callback.
    err_set_logfp(nullptr);
    err_set_callback(sphinxLog, nullptr);
  });
}

void sendLibraryErrorsTo(int fd) { gProbeFd = fd; }

void addMessage(std::string& list, std::string_view text) {
  if (list.size() > 400 || list.find(text) != std::string::npos) return;
  if (!list.empty()) list += "; ";
  list += text;
}

ErrorCapture::ErrorCapture() : previous_(std::exchange(tErrors, &text_)) {}
ErrorCapture::~ErrorCapture() { tErrors = previous_; }

const arg_t* decoderOption(std::string_view name) {
  for (const arg_t* arg = ps_args(); arg->name; ++arg) {
    if (name == arg->name) return arg;
  }
  return nullptr;
}

DecoderPtr makeDecoder(const ModelFolder& model, const DecoderSettings& settings) {
  routeLibraryLog();
  // Set one by one on the defaults: parsing a list of arguments leaks in the library, and
  // refuses a name given twice, where here a later value replaces an earlier one.
  ConfigPtr config(cmd_ln_init(nullptr, ps_args(), TRUE, nullptr));
  if (!config) return nullptr;
  cmd_ln_set_str_r(config.get(), "-hmm", model.acoustic.c_str());
  cmd_ln_set_str_r(config.get(), "-lm", model.languageModel.c_str());
  cmd_ln_set_str_r(config.get(), "-dict", model.dictionary.c_str());
  for (const auto& [name, value] : settings) {
    const arg_t* arg = decoderOption(name);
    if (!arg) return nullptr;
    if (arg->type & ARG_INTEGER) {
      cmd_ln_set_int_r(config.get(), name.c_str(), std::strtol(value.c_str(), nullptr, 10));
    } else if (arg->type & ARG_FLOATING) {
      cmd_ln_set_float_r(config.get(), name.c_str(), std::strtod(value.c_str(), nullptr));
    } else if (arg->type & ARG_BOOLEAN) {
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      cmd_ln_set_boolean_r(config.get(), name.c_str(), lower == "yes" || lower == "true" || lower == "1");
    } else {
      cmd_ln_set_str_r(config.get(), name.c_str(), value.c_str());
    }
  }
  // The decoder keeps its own reference to the configuration.
  return DecoderPtr(ps_init(config.get()));
}

}  // namespace speech_internal

std::string checkDecoderSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
  for (const auto& [name, value] : settings) {
    const arg_t* arg = speech_internal::decoderOption(name);
    if (!arg) return name + " is not one of the decoder's settings (pocketsphinx_continuous lists them)";
    const char* start = value.c_str();
    char* end = nullptr;
    errno = 0;
    if (arg->type & ARG_INTEGER) {
      std::strtol(start, &end, 10);
      if (value.empty() || *end || errno) return name + " needs a whole number, not \"" + value + "\"";
    } else if (arg->type & ARG_FLOATING) {
      std::strtod(start, &end);
      if (value.empty() || *end || errno) return name + " needs a number, not \"" + value + "\"";
    } else if (arg->type & ARG_BOOLEAN) {
      static constexpr std::string_view kBooleans[] = {"yes", "no", "true", "false", "1", "0"};
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(std::begin(kBooleans), std::end(kBooleans), lower) == std::end(kBooleans)) {
        return name + " needs yes or no, not \"" + value + "\"";
      }
    }
  }
  return {};
}

}  // namespace mv::linux_platform
