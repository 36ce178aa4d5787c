/*
 * Drains pipes that other processes write into, under limits of time and size, and can do so on a
 * background thread. TransferReader::read queues a copy and signals twice: the condition variable
 * wakes an idle thread, the eventfd interrupts a poll in progress. The thread in run takes the
 * newest queued copy, hands its descriptors to readTransfers and passes the result to deliver_.
 * The queue and stop_ are shared under mutex_, which is not held while pipes are read.
 */
#include "platform/wayland/fd_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace mv::wayland {

namespace {

// %g drops trailing zeros: 1500 ms gives "1.5 s", 2000 ms gives "2 s".
std::string seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

}  // namespace

ReadOutcome readTransfers(const std::vector<int>& fds, const ReadLimits& limits, int cancelFd,
                          std::vector<std::string>& out) {
  using Clock = std::chrono::steady_clock;
  out.assign(fds.size(), std::string());
  // One negative descriptor fails the whole copy; the valid ones are still closed, since the
  // caller has given them up.
  if (std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    return ReadOutcome::kFailed;
  }
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<bool> open(fds.size(), true);
  size_t total = 0;
  const Clock::time_point end = Clock::now() + limits.total;
  ReadOutcome outcome = ReadOutcome::kOk;
  char buffer[65536];
  while (outcome == ReadOutcome::kOk && std::find(open.begin(), open.end(), true) != open.end()) {
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      outcome = ReadOutcome::kTooSlow;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    const auto wait = std::min(left, limits.stall);
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!open[i]) continue;
      polled.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (cancelFd >= 0) polled.push_back({cancelFd, POLLIN, 0});
    // Rounding to whole milliseconds cuts a fraction off the time left, so the last wait gets one
    // more to reach the deadline. With a stall of 1500 ms, 4000 ms left polls for 1500 and a
    // timeout means kStalled; 700 ms left polls for 701 and means kTooSlow.
    const int ready = poll(polled.data(), polled.size(), static_cast<int>(wait.count()) + (left > wait ? 0 : 1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      outcome = ReadOutcome::kFailed;
      break;
    }
    if (ready == 0) {
      outcome = left > wait ? ReadOutcome::kStalled : ReadOutcome::kTooSlow;
      break;
    }
    // The cancel descriptor was pushed last, so back() is its entry; which has no index for it.
    if (cancelFd >= 0 && (polled.back().revents & POLLIN)) {
      outcome = ReadOutcome::kCancelled;
      break;
    }
    for (size_t k = 0; k < which.size() && outcome == ReadOutcome::kOk; ++k) {
      if (polled[k].revents == 0) continue;
      const size_t i = which[k];
      // One read of at most 64 KiB per descriptor and poll, so a fast writer cannot keep the loop
      // from checking the deadline and the cancel.
      const ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n == 0) {
        open[i] = false;
      } else if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) outcome = ReadOutcome::kFailed;
      } else if (total + static_cast<size_t>(n) > limits.maxBytes) {
        outcome = ReadOutcome::kTooLarge;
      } else {
        total += static_cast<size_t>(n);
        out[i].append(buffer, static_cast<size_t>(n));
      }
    }
  }
  // Finished pipes were only marked in open, so each descriptor is closed once, here.
  for (int fd : fds) close(fd);
  if (outcome != ReadOutcome::kOk) out.assign(fds.size(), std::string());
  return outcome;
}

ReadOutcome readTransfer(int fd, const ReadLimits& limits, std::string& out) {
  std::vector<std::string> data;
  const ReadOutcome outcome = readTransfers({fd}, limits, -1, data);
  out = std::move(data.front());
  return outcome;
}

std::string describe(ReadOutcome outcome, const ReadLimits& limits) {
  switch (outcome) {
    case ReadOutcome::kOk:
      return "sent it";
    case ReadOutcome::kStalled:
      return "sent nothing for " + seconds(limits.stall);
    case ReadOutcome::kTooSlow:
      return "took longer than " + seconds(limits.total);
    case ReadOutcome::kTooLarge:
      return "sent more than " + std::to_string(limits.maxBytes >> 20) + " MiB";
    case ReadOutcome::kCancelled:
      return "was replaced before it was read";
    case ReadOutcome::kFailed:
      break;
  }
  return "broke off the transfer";
}

TransferReader::TransferReader(std::function<void(Read)> deliver, ReadLimits limits)
    : deliver_(std::move(deliver)),
      limits_(limits),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

TransferReader::~TransferReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Ends a read in progress, so that join need not wait out its limits.
  wake();
  wanted_.notify_all();
  thread_.join();
  for (Copy& copy : pending_) {
    for (int fd : copy.fds) close(fd);
  }
  if (wake_ >= 0) close(wake_);
}

void TransferReader::wake() {
  const uint64_t one = 1;
  if (wake_ >= 0) {
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }
}

void TransferReader::read(Copy copy) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(copy));
  }
  wake();
  wanted_.notify_all();
}

void TransferReader::run() {
  for (;;) {
    Copy copy;
    {
      std::unique_lock lock(mutex_);
      wanted_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      // Only the newest copy is worth reading.
      for (size_t i = 0; i + 1 < pending_.size(); ++i) {
        for (int fd : pending_[i].fds) close(fd);
      }
      copy = std::move(pending_.back());
      pending_.clear();
      uint64_t count = 0;
      if (wake_ >= 0) {
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
    }
    Read done;
    done.generation = copy.generation;
    done.outcome = readTransfers(copy.fds, limits_, wake_, done.data);
    if (done.outcome == ReadOutcome::kCancelled) continue;
    std::lock_guard lock(mutex_);
    if (stop_) return;
    // A copy queued since the read ended supersedes this one. deliver_ runs with mutex_ held, so
    // it must not call read() on this reader: that would deadlock.
    if (pending_.empty()) deliver_(std::move(done));
  }
}

}  // namespace mv::wayland
