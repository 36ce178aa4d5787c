#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace mv::wayland {

// Reads a clipboard transfer from the read end of a pipe another client writes into, on the
// calling (main) thread, never for long: the transfer ends when the writer closes its end,
// and is given up when the writer sends nothing for `stall`, when the whole read takes longer
// than `total` (a writer that trickles), or when more than `maxBytes` come (the writer may
// send anything).
struct ReadLimits {
  std::chrono::milliseconds stall{1500};
  std::chrono::milliseconds total{5000};
  size_t maxBytes = size_t{256} << 20;
};

enum class ReadOutcome {
  kOk,        // the writer closed its end; `out` holds all it sent
  kStalled,   // nothing came for `stall`
  kTooSlow,   // still coming after `total`
  kTooLarge,  // more than `maxBytes`
  kFailed,    // the pipe failed
};

// Takes `fd` (non-blocking or not) and closes it.
ReadOutcome readTransfer(int fd, const ReadLimits& limits, std::string& out);

// "did not send within 1.5 s", "sent more than 256 MiB"...: what went wrong, for a message.
std::string describe(ReadOutcome outcome, const ReadLimits& limits);

}  // namespace mv::wayland
