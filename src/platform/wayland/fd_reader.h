#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pasteboard.h"

namespace mv::wayland {

// Reads the transfers of one clipboard copy from the read ends of pipes another client writes
// into, never for long: each transfer ends when the writer closes its end, and the read is
// given up when no writer sends anything for `stall`, when the whole read takes longer than
// `total` (a writer that trickles), when more than `maxBytes` come from all of them together
// (the writer may send anything), or when the cancel descriptor becomes readable.
struct ReadLimits {
  std::chrono::milliseconds stall{1500};
  std::chrono::milliseconds total = clip_limits::kReadDeadline;
  size_t maxBytes = clip_limits::kMaxClipBytes;
};

enum class ReadOutcome {
  kOk,         // every writer closed its end; `out` holds all they sent
  kStalled,    // nothing came for `stall`
  kTooSlow,    // still coming after `total`
  kTooLarge,   // more than `maxBytes`
  kCancelled,  // the cancel descriptor became readable
  kFailed,     // a pipe failed
};

// Takes the descriptors (non-blocking or not) and closes them. `out` gets one string per
// descriptor, all empty unless the outcome is kOk.
ReadOutcome readTransfers(const std::vector<int>& fds, const ReadLimits& limits, int cancelFd,
                          std::vector<std::string>& out);
// One transfer, without a cancel.
ReadOutcome readTransfer(int fd, const ReadLimits& limits, std::string& out);

// "did not send within 1.5 s", "sent more than 64 MiB"...: what went wrong, for a message.
std::string describe(ReadOutcome outcome, const ReadLimits& limits);

// Reads one copy's transfers after another on a thread of its own, so that no writer can hold
// up the thread that asks. The newest copy wins: a copy asked for while another is read ends
// that read at once, and so does the reader's end.
class TransferReader {
 public:
  struct Copy {
    int64_t generation = 0;
    std::vector<int> fds;  // taken: the reader closes them
  };
  struct Read {
    int64_t generation = 0;
    ReadOutcome outcome = ReadOutcome::kFailed;
    std::vector<std::string> data;  // one per descriptor, in order
  };

  // `deliver` is called on the reader's thread with each copy read, however it ended, except a
  // cancelled one; never after the reader's end.
  explicit TransferReader(std::function<void(Read)> deliver, ReadLimits limits = {});
  ~TransferReader();
  TransferReader(const TransferReader&) = delete;
  TransferReader& operator=(const TransferReader&) = delete;

  void read(Copy copy);

 private:
  void run();
  void wake();

  std::function<void(Read)> deliver_;
  ReadLimits limits_;
  int wake_ = -1;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::vector<Copy> pending_;  // the newest last; older ones are closed unread
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace mv::wayland
