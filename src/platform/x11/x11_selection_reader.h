#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace mv::linux_platform {

// Reads what another client offers on an X selection, on a connection of its own, without
// ever waiting long on that client. A transfer ends at once when its owner goes away (the
// server says so through XFixes), and after `stallTimeout` without any sign of progress from
// an owner that is alive but does not answer; large data comes incrementally (INCR), each
// chunk counting as progress, so a slow but working transfer of any size completes.
//
// Main-thread use: each call waits for its own transfer and handles only its own connection's
// events, so it never re-enters the program's event loop.
class SelectionReader {
 public:
  enum class Outcome {
    kOk,
    kNoOwner,     // nobody owns the selection
    kRefused,     // the owner answered that it has no such target
    kOwnerGone,   // the owner disappeared or handed the selection on before answering
    kTimedOut,    // the owner stayed silent for longer than the stall timeout
    kFailed,      // the transfer broke off in a way the protocol does not allow
  };

  struct Result {
    Outcome status = Outcome::kFailed;
    std::string data;
    std::string type;  // the property type the owner answered with (UTF8_STRING, STRING, ...)
  };

  static constexpr std::chrono::milliseconds kDefaultStallTimeout{1500};

  // A connection of its own to the server of `sameServerAs` (to $DISPLAY when null). Null
  // when that cannot be opened or lacks XFixes.
  static std::unique_ptr<SelectionReader> open(_XDisplay* sameServerAs, std::string_view selection,
                                               std::chrono::milliseconds stallTimeout = kDefaultStallTimeout);
  virtual ~SelectionReader() = default;

  // The target names the owner lists (TARGETS). In the owner's order, duplicates dropped.
  virtual Outcome targets(std::vector<std::string>& out) = 0;
  // The owner's data for `target`.
  virtual Result read(std::string_view target) = 0;
};

}  // namespace mv::linux_platform
