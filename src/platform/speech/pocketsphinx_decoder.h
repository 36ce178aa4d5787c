#pragma once

// pocketsphinx as the speech library uses it: its handles, the routing of its messages, and a
// decoder made for a model. Includes pocketsphinx's headers, which only the speech library's
// own sources see.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pocketsphinx.h>

#include "platform/speech/model_scan.h"

namespace mv::linux_platform::speech_internal {

struct ConfigFree {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderFree {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigFree>;
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderFree>;

// How the library's lines are marked on standard error.
inline constexpr char kLibrary[] = "pocketsphinx";

// The library logs through one process-wide callback, which this installs once. Information is
// dropped. Errors are kept for the thread that caused them (they become a load failure's or a
// recognition error's text: see ErrorCapture) and, in a probe child, written to its pipe at once,
// since a fatal error exits right after. Warnings and errors are relayed to standard error when
// the user asks for the libraries' messages; a fatal error outside a probe (a model loaded
// unprobed) ends the program, which is said in any case.
void routeLibraryLog();

// Makes this process a probe child whose pipe is `fd`: the library's errors go there, one line
// each, and nowhere else.
void sendLibraryErrorsTo(int fd);

// Adds a message to a "; "-separated list unless it is there already (the library repeats
// itself on the way up a failed load).
void addMessage(std::string& list, std::string_view text);

// Collects the library's error messages on this thread for as long as it lives.
class ErrorCapture {
 public:
  ErrorCapture();
  ~ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
  std::string* previous_;
};

using DecoderSettings = std::vector<std::pair<std::string, std::string>>;

// The decoder's option of that name, or null.
const arg_t* decoderOption(std::string_view name);

// The decoder for `model` with the library's defaults, or `settings` over them. The defaults
// stay: a sweep of noise removal, voice-activity thresholds, beams, language weight, insertion
// penalty and filler probability on bench/speech found nothing that helps noisy input without
// costing clean input accuracy or latency (docs/dictation.md has the figures).
DecoderPtr makeDecoder(const ModelFolder& model, const DecoderSettings& settings = {});

}  // namespace mv::linux_platform::speech_internal
