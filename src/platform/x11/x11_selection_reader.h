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
// server says so through XFixes), after `stallTimeout` without any sign of progress from an
// owner that is alive but does not answer, at the budget's deadline however the owner sends
// (incrementally, INCR, a chunk at a time), when more than the budget's bytes would come, and
// when the cancel descriptor given at open becomes readable.
//
// Each call waits for its own transfer and handles only its own connection's events, so it
// never re-enters the program's event loop. One thread at a time; the program reads on a
// thread of its own, never where input is decided.
class SelectionReader {
 public:
  enum class Outcome {
    kOk,
    kNoOwner,     // nobody owns the selection
    kRefused,     // the owner answered that it has no such target
    kOwnerGone,   // the owner disappeared or handed the selection on before answering
    kTimedOut,    // the owner stayed silent for longer than the stall timeout, or the
                  // transfer was still going at the budget's deadline
    kTooLarge,    // more would have come than the budget's bytes
    kCancelled,   // the cancel descriptor became readable
    kFailed,      // the transfer broke off in a way the protocol does not allow
  };

  // What the reads of one clip may still take, shared by them: each read takes the bytes it
  // got from `bytes`.
  struct Budget {
    std::chrono::steady_clock::time_point deadline;
    size_t bytes = 0;
    // From now: the clip's deadline and size (clip_limits).
    static Budget forClip();
  };

  struct Result {
    Outcome status = Outcome::kFailed;
    std::string data;
    std::string type;  // the property type the owner answered with (UTF8_STRING, STRING, ...)
  };

  static constexpr std::chrono::milliseconds kDefaultStallTimeout{1500};

  // A connection of its own to the server of `sameServerAs` (to $DISPLAY when null). Null
  // when that cannot be opened or lacks XFixes. `cancelFd`, when not -1, ends any wait of the
  // reader's at once while it is readable; the reader never reads from it.
  static std::unique_ptr<SelectionReader> open(_XDisplay* sameServerAs, std::string_view selection,
                                               std::chrono::milliseconds stallTimeout = kDefaultStallTimeout,
                                               int cancelFd = -1);
  virtual ~SelectionReader() = default;

  // The target names the owner lists (TARGETS). In the owner's order, duplicates dropped.
  virtual Outcome targets(std::vector<std::string>& out, Budget& budget) = 0;
  // The owner's data for `target`; nothing of it unless the outcome is kOk.
  virtual Result read(std::string_view target, Budget& budget) = 0;

  // With a clip's budget of their own.
  Outcome targets(std::vector<std::string>& out) {
    Budget budget = Budget::forClip();
    return targets(out, budget);
  }
  Result read(std::string_view target) {
    Budget budget = Budget::forClip();
    return read(target, budget);
  }
};

}  // namespace mv::linux_platform
