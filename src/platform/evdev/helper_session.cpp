/*
 * Serves one agent's socket: decodes its requests, applies them to the devices and the typing
 * keyboard, and carries the devices' events back for a verdict. service() reads and handles
 * messages, checks for silence, drains the devices and flushes, in that order. Draining can call
 * back into swallows(), which sends an event and waits in awaitVerdict(); other messages arriving
 * meanwhile go through the same handle(), so a request may run inside a drain. A missed deadline
 * or a long silence leads to giveUp(), whose effect on the devices waits for a running drain to
 * return. Once over_ is set, no message is queued or handled.
 */
#include "platform/evdev/helper_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mv::evdev::helper {

namespace {

// What the agent has not read yet: past this it is not reading at all (stopped for long, with
// motion counts piling up), and the session ends.
constexpr size_t kMaxUnread = 256 * 1024;
// The motion count goes out at most this often, and only while the socket keeps up.
constexpr auto kMotionsEvery = std::chrono::milliseconds(50);

std::string describeKeys(const std::vector<uint16_t>& keys) {
  std::string text;
  for (uint16_t key : keys) text += (text.empty() ? "" : ", ") + std::to_string(key);
  return text;
}

// Rounds down to whole milliseconds and stays within 0 to 60000. A deadline already past gives 0,
// not a negative number, which poll() would take as a wait without end. With 0.4 ms left it also
// gives 0, and the caller's loop goes round until the deadline.
int millisecondsUntil(AgentSession::Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - AgentSession::Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// Either match is enough. With 1000 allowed and 1001 active, both get in, and uid 1002 is told
// about 1001. With neither set, everyone is refused.
std::string refusal(uid_t uid, std::optional<uid_t> allowed, std::optional<uid_t> active) {
  if (allowed && uid == *allowed) return {};
  if (active && uid == *active) return {};
  std::string why = "a client of uid " + std::to_string(uid) + " is not ";
  if (active) return why + "the user of the active session on seat0 (uid " + std::to_string(*active) + ")";
  return why + (allowed ? "the allowed user" : "allowed") + ", and seat0 has no active session";
}

// heard_ starts at the present time, so silence is measured from the connection's start even if
// the agent sends nothing at all.
AgentSession::AgentSession(int fd, DevicesFactory devices, TypingFactory typing, Deadlines deadlines,
                           std::function<void(const std::string&)> log)
    : fd_(fd),
      makeDevices_(std::move(devices)),
      makeTyping_(std::move(typing)),
      deadlines_(deadlines),
      log_(std::move(log)),
      heard_(Clock::now()) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Non-blocking, because service() reads it on each call, woken or not, and must not hang there.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AgentSession::~AgentSession() {
  // Every grab ends and every virtual device goes with the devices; a held press goes on.
  devices_.reset();
  typing_ = nullptr;
  // Closed after the devices are gone, since the callback they were given writes to this
  // descriptor. Closed earlier, its number could belong to something else by the time of such a
  // write.
  if (wake_ >= 0) close(wake_);
  close(fd_);
}

// Once the session is over, 0 brings the caller round at once to see service() return false.
// Without devices there are no motion counts to send, so only the descriptors need to wake it. The
// 50 ms otherwise also sets how often silence is checked when nothing else happens.
int AgentSession::timeoutMs() const {
  if (over_) return 0;
  if (!devices_) return -1;
  return static_cast<int>(kMotionsEvery.count());
}

bool AgentSession::service() {
  if (over_) return false;
  uint64_t woken = 0;
  // Reading resets the eventfd's counter before the drain, so a wake that comes during the drain
  // is kept for the next call.
  const bool due = read(wake_, &woken, sizeof woken) == sizeof woken;
  // A closed socket is only noted here: the messages that came before the close are still handled
  // below.
  const bool open = readSome();
  std::string error;
  while (!over_) {
    std::optional<Message> message = decoder_.next(error);
    if (!message) break;
    handle(*message);
  }
  if (!error.empty() && !over_) end("the agent sent " + error);
  if (!open && !over_) {
    over_ = true;
    log_("the agent closed the connection");
  }
  if (over_) return false;
  // Before the drain: a press that comes to an agent silent for long does not wait for it.
  if ((filtering_ || keysOfInterest_) && !stalled_ && Clock::now() - heard_ > deadlines_.silence) {
    giveUp("no word from the agent for " + std::to_string(deadlines_.silence.count()) + " ms");
  }
  if (due && devices_) {
    // While this is set, giveUp() leaves the devices alone, as their drain() is still running
    // further up the stack. applyGiveUp() then catches up, and does nothing if nobody gave up.
    draining_ = true;
    devices_->drain();
    draining_ = false;
    applyGiveUp();
  }
  sendMotions(false);
  flush();
  return !over_;
}

// Only the first reason is logged and sent. over_ is set last because send() does nothing once it
// is set. The refusal gets what the socket takes at once; nothing waits for the rest.
void AgentSession::end(const std::string& why) {
  if (over_) return;
  log_(why);
  Message refused{Type::kRefused};
  refused.text = why;
  send(refused);
  flush();
  over_ = true;
}

// Reads until the socket is empty, so one call may bring several messages or part of one. Whatever
// arrives counts as word from the agent, not heartbeats alone. An empty socket returns true; only
// its end or a real error returns false.
bool AgentSession::readSome() {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      decoder_.feed(buffer, static_cast<size_t>(got));
      heard_ = Clock::now();
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// New bytes go behind the unsent ones, so messages keep their order and one sent in part is
// completed first. The limit is tested after the flush, so only what the socket would not take
// counts towards it. No kRefused is sent in that case, since the agent is not reading.
void AgentSession::send(const Message& message) {
  if (over_) return;
  const std::vector<uint8_t> bytes = encode(message);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  flush();
  if (out_.size() > kMaxUnread) {
    out_.clear();
    over_ = true;
    log_("the agent reads nothing of what it is sent; its connection is closed");
  }
}

void AgentSession::flush() {
  while (!out_.empty()) {
    const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      out_.erase(out_.begin(), out_.begin() + sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // Dropping the bytes also makes wantsWrite() false, so the caller does not keep polling a dead
    // socket for room.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out_.clear();  // closed: read() tells
    return;
  }
}

// The count is a running total, so a skipped one loses nothing: if 12 is never sent and 40 is, the
// agent still knows of all 40. Unforced counts therefore wait for an empty queue and do not pile
// up behind a slow reader.
void AgentSession::sendMotions(bool force) {
  if (!devices_ || (!force && !out_.empty())) return;
  const uint64_t now = devices_->motions();
  if (now == motionsTold_) return;
  if (!force && Clock::now() - motionsSent_ < kMotionsEvery) return;
  Message m{Type::kMotions};
  m.count = now;
  send(m);
  motionsTold_ = now;
  motionsSent_ = Clock::now();
}

// Until a kHello of the right version has come, no request reaches the devices. Called from
// service() and also from awaitVerdict(), so what it does to the devices must work while they are
// being drained.
void AgentSession::handle(const Message& m) {
  if (!greeted_) {
    if (m.type != Type::kHello) return end("the agent did not begin with its hello");
    if (m.number != kVersion) {
      return end("the agent speaks version " + std::to_string(m.number) + " of the protocol, this helper " +
                 std::to_string(kVersion) + "; install the agent and the helper of one package");
    }
    greeted_ = true;
    Message welcome{Type::kWelcome};
    welcome.number = kVersion;
    return send(welcome);
  }
  switch (m.type) {
    case Type::kHeartbeat:
    case Type::kVerdict:  // one that came too late: its event went on already
      return;
    case Type::kOpenDevices: {
      Message reply{Type::kOpened};
      // Asked a second time, it makes nothing new and answers for the devices already open.
      if (!devices_) {
        std::string error;
        // The callback holds the descriptor's number, not the session. Writes to an eventfd add
        // up, so several wakes before the next service() lead to one drain.
        devices_ = makeDevices_(*this, [wake = wake_] {
          const uint64_t one = 1;
          [[maybe_unused]] ssize_t written = write(wake, &one, sizeof one);
        }, error);
        if (devices_) devices_->setFiltering(false);  // until the agent asks
        reply.text = error;
      }
      reply.code = devices_ ? 1 : 0;
      return send(reply);
    }
    case Type::kOpenTyping: {
      Message reply{Type::kOpened};
      reply.flag = 1;
      // The factory writes its error straight into the reply's text, which is how the agent learns
      // the reason.
      if (!typing_) typing_ = makeTyping_(reply.text);
      reply.code = typing_ ? 1 : 0;
      return send(reply);
    }
    case Type::kLetPressThrough:
      if (devices_) devices_->letPressThrough();
      return;
    case Type::kKeepPress:
      if (devices_) devices_->keepPress();
      return;
    case Type::kSetFiltering:
      filtering_ = m.flag != 0;
      // Asking to filter is the one thing that ends a stall; asking to stop leaves stalled_ as it
      // was.
      if (filtering_) stalled_ = false;
      if (devices_) devices_->setFiltering(filtering_ && !stalled_);
      return;
    case Type::kSetKeyInterest:
      if (!allowedInterest(m.codes)) {
        log_("refused the agent's interest in the keys " + describeKeys(m.codes) + ": only Esc is told");
        return;
      }
      // An empty list withdraws the interest; if filtering is off too, silence is no longer
      // checked.
      keysOfInterest_ = !m.codes.empty();
      if (devices_) devices_->setKeyInterest(m.codes);
      return;
    case Type::kPostButton:
      if (!allowedButton(m.code)) {
        log_("refused the agent's post of button " + std::to_string(m.code) + ": not a pointer button");
        return;
      }
      if (devices_) devices_->postButton(m.code, m.flag != 0);
      return;
    case Type::kTypeKey:
      if (!typing_ || !allowedTypingKey(m.code)) {
        // Logged once a session, since refusals could come with each press and release; the later
        // ones are dropped quietly.
        if (!refusedTyping_) {
          refusedTyping_ = true;
          log_("refused the agent's key " + std::to_string(m.code) +
               (typing_ ? ": not a key of the typing keyboard" : ": it has no typing keyboard"));
        }
        return;
      }
      typing_(m.code, m.flag != 0);
      return;
    case Type::kPing: {
      Message pong{Type::kPong};
      pong.number = m.number;
      return send(pong);
    }
    default: return end("the agent sent a message only the helper sends (type " +
                        std::to_string(static_cast<int>(m.type)) + ")");
  }
}

bool AgentSession::swallows(const FilterEvent& event) {
  // After giving up, the remaining events pass without being asked about, so a stalled agent costs
  // one verdict deadline (250 ms by default) and not one for each event. False means the event
  // goes on, which is also the answer when anything fails below.
  if (over_ || stalled_ || giveUpDue_) return false;
  // The count the agent reads at an event holds every motion before it: whether the pointer
  // moved since the last panel shows is asked as one shows for a press.
  sendMotions(true);
  Message m{Type::kEvent};
  m.event = event;
  if (!event.sinceHeldPress) m.event.location = {};
  if (!event.asks) {
    send(m);
    return false;
  }
  // The number ties a verdict to its event: a late answer to an earlier event does not match and
  // is ignored by handle().
  m.number = ++sequence_;
  send(m);
  const std::optional<bool> verdict = awaitVerdict(m.number, Clock::now() + deadlines_.verdict);
  if (verdict) return *verdict;
  if (!over_) giveUp("no verdict from the agent within " + std::to_string(deadlines_.verdict.count()) + " ms");
  return false;
}

// Handles the agent's messages as they come (what it does before it answers: letting the press
// through, keeping it) until the verdict on `number`, the deadline or the socket's end.
std::optional<bool> AgentSession::awaitVerdict(uint32_t number, Clock::time_point deadline) {
  std::string error;
  for (;;) {
    while (!over_) {
      std::optional<Message> message = decoder_.next(error);
      if (!message) break;
      // Messages ahead of the verdict have been handled by now; those behind it stay in decoder_
      // for a later call.
      if (message->type == Type::kVerdict && message->number == number) return message->flag != 0;
      handle(*message);
    }
    if (!error.empty() && !over_) end("the agent sent " + error);
    if (over_ || Clock::now() >= deadline) return std::nullopt;
    // If part of the event is still unsent, room in the socket is waited for too: the agent cannot
    // answer what it has not received.
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    const int ready = poll(&p, 1, millisecondsUntil(deadline));
    // A signal only interrupts the wait; the loop goes round, tests the deadline again and polls
    // for the time left.
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (p.revents & POLLOUT) flush();
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !readSome()) {
      over_ = true;
      log_("the agent closed the connection");
      return std::nullopt;
    }
  }
}

// Only the first call of a stall does anything. stalled_ counts at once, so swallows() stops
// asking even within the running drain, while the devices are told by applyGiveUp().
void AgentSession::giveUp(const std::string& why) {
  if (stalled_) return;
  stalled_ = true;
  log_(why + ": filtering stops, and the keyboards are let go, until the agent asks again");
  giveUpDue_ = true;
  if (!draining_) applyGiveUp();
}

// The agent is told last, once its filtering and key interest are really gone. filtering_ keeps
// what it asked for; stalled_ is what keeps the silence check from firing again meanwhile.
void AgentSession::applyGiveUp() {
  if (!giveUpDue_) return;
  giveUpDue_ = false;
  keysOfInterest_ = false;
  if (devices_) {
    devices_->setFiltering(false);
    devices_->setKeyInterest({});
  }
  send(Message{Type::kGivenUp});
}

}  // namespace mv::evdev::helper
