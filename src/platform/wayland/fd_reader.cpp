/*
 * Drains a pipe into a string on the calling thread, within a total time, a longest silence and a
 * size, and words the outcome for a message. Only a transfer that reaches end of file yields data;
 * otherwise the output is left empty.
 */
#include "platform/wayland/fd_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace mv::wayland {

namespace {

std::string seconds(std::chrono::milliseconds ms) {
  char text[32];
  // %g drops trailing zeros: 1500 ms gives "1.5 s", 2000 ms "2 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

}  // namespace

// Takes over a valid fd and closes it, whatever the outcome.
ReadOutcome readTransfer(int fd, const ReadLimits& limits, std::string& out) {
  using Clock = std::chrono::steady_clock;
  out.clear();
  if (fd < 0) return ReadOutcome::kFailed;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const Clock::time_point end = Clock::now() + limits.total;
  ReadOutcome outcome = ReadOutcome::kFailed;
  char buffer[65536];
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      outcome = ReadOutcome::kTooSlow;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    const auto wait = std::min(left, limits.stall);
    pollfd p{fd, POLLIN, 0};
    // The cast to milliseconds rounds down, so the last wait gets 1 ms more: with 200.7 ms left,
    // poll gets 201 and does not wake before the deadline.
    const int ready = poll(&p, 1, static_cast<int>(wait.count()) + (left > wait ? 0 : 1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // The limit that set the wait names the outcome.
      outcome = left > wait ? ReadOutcome::kStalled : ReadOutcome::kTooSlow;
      break;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) {
      outcome = ReadOutcome::kOk;
      break;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // Checked before appending: exactly maxBytes still passes.
    if (out.size() + static_cast<size_t>(n) > limits.maxBytes) {
      outcome = ReadOutcome::kTooLarge;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (outcome != ReadOutcome::kOk) out.clear();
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
    case ReadOutcome::kFailed:
      break;
  }
  // Completes a sentence whose subject is the sender.
  return "broke off the transfer";
}

}  // namespace mv::wayland
