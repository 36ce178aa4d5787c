// The input helper's side of the agent's connection, with a fake agent on the other end of a
// socketpair and a real FrameRouter behind fake devices: the wire, who may connect, and above
// all what the helper does when the agent is late, silent, gone or talks nonsense.
#include "platform/evdev/helper_protocol.h"
#include "platform/evdev/helper_session.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace mv::evdev::helper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fills only the number and the flag; the other fields keep what Message's constructor gives them,
// so messages that carry a code, codes, text, an event or a count are completed by hand.
Message make(Type type, uint32_t number = 0, uint8_t flag = 0) {
  Message m(type);
  m.number = number;
  m.flag = flag;
  return m;
}

// Encodes each message, joins the bytes into one stream and decodes that, then compares whole
// messages, so a field that the encoder or the decoder dropped would show as a difference.
TEST(HelperProtocol, EveryMessageComesBackAsItWent) {
  std::vector<Message> messages;
  messages.push_back(make(Type::kHello, kVersion));
  messages.push_back(make(Type::kVerdict, 7, 1));
  Message interest(Type::kSetKeyInterest);
  interest.codes = {KEY_ESC};
  messages.push_back(interest);
  Message button(Type::kPostButton);
  button.code = BTN_MIDDLE;
  button.flag = 1;
  messages.push_back(button);
  Message opened(Type::kOpened);
  opened.flag = 1;
  opened.text = "cannot open /dev/uinput: Permission denied";
  messages.push_back(opened);
  Message event(Type::kEvent);
  event.number = 3;
  event.event = FilterEvent{FilterEvent::kDrag, Button::kMiddle, 0, Point{-12, 40}, false, true};
  messages.push_back(event);
  Message motions(Type::kMotions);
  // Needs more than 32 bits: a count cut to 32 on the way would come back as 0.
  motions.count = 1ull << 40;
  messages.push_back(motions);
  messages.push_back(make(Type::kGivenUp));

  std::vector<uint8_t> stream;
  for (const Message& m : messages) {
    const std::vector<uint8_t> bytes = encode(m);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // Fed a byte at a time: messages come whole or not at all.
  Decoder decoder;
  std::vector<Message> got;
  std::string error;
  for (uint8_t byte : stream) {
    decoder.feed(&byte, 1);
    while (std::optional<Message> m = decoder.next(error)) got.push_back(*m);
  }
  // An unfinished message must yield nothing and leave the error empty too; after every byte but a
  // message's last, next() is asked with only part of one at hand.
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, messages);
}

TEST(HelperProtocol, BrokenStreamsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // A message is a four-byte length, low byte first, then that many bytes, of which the first is
  // the type. So 0x00 0x10 0x00 0x00 announces 4096 bytes, and a length of 2 means the type and
  // one byte more. The kRefused case has 4 bytes: the type, a two-byte text length of 9, and a
  // single letter where nine should follow.
  const Case cases[] = {
      {"too long", {0x00, 0x10, 0x00, 0x00, 1}, "a message of 4096 bytes"},
      {"empty", {0, 0, 0, 0}, "a message of 0 bytes"},
      {"unknown type", {1, 0, 0, 0, 200}, "a message of unknown type or fields (200)"},
      {"a field short", {2, 0, 0, 0, static_cast<uint8_t>(Type::kVerdict), 1},
       "a message of type 5 whose fields do not fit its 2 bytes"},
      {"a byte over", {2, 0, 0, 0, static_cast<uint8_t>(Type::kHeartbeat), 9},
       "a message of type 4 whose fields do not fit its 2 bytes"},
      {"text longer than it says", {4, 0, 0, 0, static_cast<uint8_t>(Type::kRefused), 9, 0, 'a'},
       "a message of type 65 whose fields do not fit its 4 bytes"},
  };
  for (const Case& c : cases) {
    // Each case has a decoder of its own, so that the bytes of one broken stream are not read as
    // the start of the next.
    Decoder decoder;
    decoder.feed(c.bytes.data(), c.bytes.size());
    std::string error;
    EXPECT_FALSE(decoder.next(error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// An interest is judged as a whole: Esc beside another key is refused, not trimmed down to Esc.
// The empty list is allowed, since it withdraws an earlier interest. BTN_TOUCH shows that a BTN_
// code alone does not make a pointer button.
TEST(HelperProtocol, OnlyEscAndPointerButtonsAndTypingKeysAreAllowed) {
  EXPECT_TRUE(allowedInterest({}));
  EXPECT_TRUE(allowedInterest({KEY_ESC}));
  EXPECT_FALSE(allowedInterest({KEY_ESC, KEY_A}));
  EXPECT_FALSE(allowedInterest({KEY_ENTER}));
  EXPECT_TRUE(allowedButton(BTN_MIDDLE));
  EXPECT_FALSE(allowedButton(KEY_A));
  EXPECT_FALSE(allowedButton(BTN_TOUCH));
  EXPECT_TRUE(allowedTypingKey(KEY_A));
  EXPECT_FALSE(allowedTypingKey(0));
  EXPECT_FALSE(allowedTypingKey(KEY_POWER + 300));
}

TEST(HelperPeer, OnlyTheSeatsUserOrTheAllowedOneIsServed) {
  struct Case {
    uid_t peer;
    std::optional<uid_t> allowed;
    std::optional<uid_t> active;
    const char* refusal;
  };
  // An empty refusal means served. Being the allowed uid or the active session's uid is enough by
  // itself: uid 0 is served when allowed although uid 1000 is active, and uid 1000 when allowed
  // with no active session. When neither matches, the text depends first on whether a session is
  // active, and only without one on whether an allowed uid was given.
  const Case cases[] = {
      {1000, std::nullopt, 1000, ""},
      {1000, 1000, std::nullopt, ""},
      {0, 0, 1000, ""},
      {1001, std::nullopt, 1000, "a client of uid 1001 is not the user of the active session on seat0 (uid 1000)"},
      {1001, 0, 1000, "a client of uid 1001 is not the user of the active session on seat0 (uid 1000)"},
      {1000, std::nullopt, std::nullopt, "a client of uid 1000 is not allowed, and seat0 has no active session"},
      {1000, 0, std::nullopt, "a client of uid 1000 is not the allowed user, and seat0 has no active session"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.peer, c.allowed, c.active), c.refusal) << c.peer;
}

// --- the session, with devices that are a FrameRouter and a list of what went out

std::string describe(const Frame& frame) {
  // A frame becomes its events joined by spaces, keys with + for down and - for up: a middle press
  // gives "M+", a middle and then a left press in one frame "M+ L+".
  std::string text;
  for (const InputEvent& e : frame.events) {
    if (!text.empty()) text += ' ';
    // Motion has no down or up, so it skips the sign at the end; its value is shown without its
    // axis, 5 as "x5" on either one.
    if (e.type == EV_REL) {
      text += "x" + std::to_string(e.value);
      continue;
    }
    switch (e.code) {
      case BTN_MIDDLE: text += "M"; break;
      case BTN_LEFT: text += "L"; break;
      case KEY_ESC: text += "esc"; break;
      case KEY_A: text += "a"; break;
      default: text += std::to_string(e.code);
    }
    text += e.value ? "+" : "-";
  }
  return text;
}

Frame button(uint16_t code, bool down) { return Frame{0, {InputEvent{EV_KEY, code, down ? 1 : 0}}}; }

// What the fake devices did, for the test's thread to read.
struct Outside {
  // Guards the fields below, which the session's thread writes while the test's thread reads. The
  // fixture owns this record, so it outlives the devices and can still be read once the session
  // has destroyed them.
  std::mutex mutex;
  std::vector<std::string> emitted;
  std::vector<std::string> interest;  // each setKeyInterest, as "esc" or ""
  bool filtering = true;
  bool destroyed = false;
  // For tests that run several sessions on one fixture. Call it after TearDown has joined the old
  // session's thread, or that session's last frames land in the new record.
  void reset() {
    std::lock_guard lock(mutex);
    emitted.clear();
    interest.clear();
    filtering = true;
    destroyed = false;
  }
  // Returns a copy, so that the caller can compare it while the session goes on emitting.
  std::vector<std::string> out() {
    std::lock_guard lock(mutex);
    return emitted;
  }
};

// Hands the session's calls to a real FrameRouter and writes down what the router lets out. The
// session's thread and the test's thread both come in here, so each call into the router holds
// mutex_. Where both locks are needed, mutex_ is taken first and outside_.mutex second.
class FakeDevices final : public KernelDevices, private FrameSink {
 public:
  FakeDevices(RouterFilter& filter, std::function<void()> wake, Outside& outside)
      : router_(filter, *this), wake_(std::move(wake)), outside_(outside) {}
  ~FakeDevices() override {
    std::lock_guard lock(mutex_);
    // Turns the router off while emit can still record, so that whatever it lets go at the end is
    // seen. The record's lock comes only afterwards: emit takes the same lock, which is not
    // recursive, and would deadlock.
    router_.setFiltering(false);
    std::lock_guard seen(outside_.mutex);
    outside_.destroyed = true;
  }
  // From the test's thread, as the reader thread would.
  void inject(Frame frame, SourceKind kind = SourceKind::kPointer) {
    // Waits for as long as the session's thread is inside drain, which holds this lock while the
    // router consults its filter.
    std::lock_guard lock(mutex_);
    router_.onFrame(std::move(frame), kind);
  }

  void drain() override {
    std::lock_guard lock(mutex_);
    router_.drain();
  }
  bool letPressThrough() override {
    std::lock_guard lock(mutex_);
    return router_.letPressThrough();
  }
  void keepPress() override {
    std::lock_guard lock(mutex_);
    router_.keepPress();
  }
  void setFiltering(bool on) override {
    std::lock_guard lock(mutex_);
    // As in the destructor, the router is called before outside_.mutex is taken, because the call
    // may emit.
    router_.setFiltering(on);
    std::lock_guard seen(outside_.mutex);
    outside_.filtering = on;
  }
  void setKeyInterest(const std::vector<uint16_t>& keys) override {
    std::lock_guard lock(mutex_);
    router_.setKeyInterest(keys);
    std::lock_guard seen(outside_.mutex);
    outside_.interest.push_back(keys.empty() ? "" : "esc");
  }
  void postButton(uint16_t code, bool down) override {
    std::lock_guard lock(mutex_);
    // Goes out without passing the router, so a posted button is never put to the filter.
    emit(button(code, down));
  }
  uint64_t motions() const override { return 0; }

 private:
  void emit(const Frame& frame) override {
    // Runs with mutex_ already held, whether the router or postButton calls it.
    std::lock_guard seen(outside_.mutex);
    outside_.emitted.push_back(describe(frame));
  }
  void wakeMain() override { wake_(); }

  // Recursive because a filter may call letPressThrough or keepPress from inside drain, on the
  // same thread; a plain mutex would deadlock there.
  std::recursive_mutex mutex_;
  FrameRouter router_;
  std::function<void()> wake_;
  Outside& outside_;
};

// The helper's main loop for one session on its own thread, and the fake agent's end.
class SessionTest : public testing::Test {
 protected:
  // Gives one end of a socketpair to the session and keeps the other as the agent's, then runs the
  // session on its own thread. Tests with a table of cases call this again after a TearDown of
  // their own.
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    agent_ = pair[0];
    // Run by the session when it opens the devices, with its own filter and wake. The session owns
    // the result; devices_ is only a borrowed pointer for injecting frames, null until then and
    // not to be used once the session is gone.
    auto devices = [this](RouterFilter& filter, std::function<void()> wake, std::string&) {
      auto made = std::make_unique<FakeDevices>(filter, std::move(wake), outside_);
      devices_ = made.get();
      return std::unique_ptr<KernelDevices>(std::move(made));
    };
    auto typing = [this](std::string&) {
      return std::function<void(uint32_t, bool)>([this](uint32_t code, bool down) {
        std::lock_guard lock(outside_.mutex);
        // Typed keys go into the same list as the router's frames, so a test sees both kinds in
        // the order they went out.
        outside_.emitted.push_back("typed " + std::to_string(code) + (down ? "+" : "-"));
      });
    };
    auto log = [this](const std::string& line) {
      std::lock_guard lock(outside_.mutex);
      logged_.push_back(line);
    };
    // The default deadlines are in force, and the time bounds in the tests below depend on them.
    session_ = std::make_unique<AgentSession>(pair[1], devices, typing, Deadlines{}, log);
    loop_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{session_->fd(), POLLIN, 0}, {session_->wakeFd(), POLLIN, 0}};
        // The result is ignored on purpose: service() must also run when the poll merely times
        // out, since a missed deadline makes no descriptor readable.
        poll(fds, 2, session_->timeoutMs());
        if (!session_->service()) break;
      }
      ended_ = true;
    });
  }
  void TearDown() override {
    // Closing the agent's end is what makes service() return false and the loop finish; without it
    // the join would hang. The join must come before the reset, because the loop uses session_
    // until it ends.
    if (agent_ >= 0) close(agent_);
    agent_ = -1;
    loop_.join();
    session_.reset();
    devices_ = nullptr;
    ended_ = false;
  }

  void send(const Message& m) {
    const std::vector<uint8_t> bytes = encode(m);
    ASSERT_EQ(write(agent_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next message from the helper that is not a motion count, within `within`.
  std::optional<Message> receive(std::chrono::milliseconds within = 2000ms) {
    const auto until = Clock::now() + within;
    std::string error;
    for (;;) {
      // Decoded messages are taken before the socket is looked at, since one read may have brought
      // several.
      if (std::optional<Message> m = decoder_.next(error)) {
        if (m->type == Type::kMotions) continue;
        return m;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      // With `within` at 0 the socket is never read: the call returns only a message that an
      // earlier read left in the decoder.
      if (left <= 0) return std::nullopt;
      pollfd p{agent_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      uint8_t buffer[1024];
      const ssize_t got = read(agent_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      decoder_.feed(buffer, static_cast<size_t>(got));
    }
  }
  // Hello, the devices, filtering on.
  void connect() {
    // Goes through the opening exchange in the order the helper expects and ends with a sync, so
    // that filtering is on before the caller's first press.
    send(make(Type::kHello, kVersion));
    std::optional<Message> welcome = receive();
    ASSERT_TRUE(welcome);
    ASSERT_EQ(welcome->type, Type::kWelcome);
    send(make(Type::kOpenDevices));
    std::optional<Message> opened = receive();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->type, Type::kOpened);
    ASSERT_EQ(opened->code, 1);
    send(make(Type::kSetFiltering, 0, 1));
    sync();
  }
  // Returns once the helper has handled everything sent before.
  void sync() {
    // The helper handles messages in order, so its pong proves that the earlier ones are done. The
    // next message must be that pong: anything else the helper has sent has to be received before
    // calling this, or the type check fails.
    send(make(Type::kPing, ++pings_));
    std::optional<Message> pong = receive();
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->type, Type::kPong);
  }
  void press(uint16_t code, bool down) {
    devices_->inject(button(code, down));
    const uint64_t one = 1;
    // As the reader thread wakes the helper's main thread.
    ASSERT_EQ(write(session_->wakeFd(), &one, sizeof one), 8);
  }
  // For effects that no message announces, such as a frame reaching the desktop. The condition
  // runs on the test's thread and has to take outside_.mutex itself where it reads the record.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds within = 2000ms) {
    const auto until = Clock::now() + within;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(outside_.mutex);
    return logged_;
  }

  int agent_ = -1;
  Outside outside_;
  FakeDevices* devices_ = nullptr;
  std::unique_ptr<AgentSession> session_;
  std::thread loop_;
  // Set as the loop's last act; once it is true the test's thread may reset session_ without
  // racing the loop.
  std::atomic<bool> ended_{false};
  Decoder decoder_;
  uint32_t pings_ = 0;
  // Guarded by outside_.mutex, yet not cleared by outside_.reset(): a test with several sessions
  // clears it itself.
  std::vector<std::string> logged_;
};

// The agent's verdict on a middle press, in time or not: what the desktop gets, how soon, and
// whether the helper gives filtering up.
TEST_F(SessionTest, AMiddlePressWaitsForItsVerdictAtMostTheDeadline) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> answerAfter;  // none: never
    bool swallow;
    bool heartbeats;  // the agent's other thread keeps speaking meanwhile
    std::vector<std::string> out;
    bool givenUp;
  };
  // In the two late cases the agent would swallow the press, yet "M+" goes out: once the deadline
  // has passed, the verdict no longer counts.
  const Case cases[] = {
      {"passed in time", 0ms, false, true, {"M+"}, false},
      {"swallowed in time", 0ms, true, true, {}, false},
      {"swallowed 400 ms late", 400ms, true, true, {"M+"}, true},
      {"never answered, heartbeats on", std::nullopt, true, true, {"M+"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest has already run SetUp, so the first round discards an unused session. The decoder is
    // replaced too, lest bytes from the old socket run into the new stream.
    TearDown();
    outside_.reset();
    decoder_ = Decoder{};
    SetUp();
    connect();
    const auto pressed = Clock::now();
    press(BTN_MIDDLE, true);
    std::optional<Message> asked = receive();
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->type, Type::kEvent);
    EXPECT_EQ(asked->event.kind, FilterEvent::kButtonDown);
    EXPECT_EQ(asked->event.button, Button::kMiddle);
    EXPECT_TRUE(asked->event.asks);
    if (c.answerAfter) {
      const auto until = Clock::now() + *c.answerAfter;
      while (Clock::now() < until) {
        // Keeps the agent from seeming silent, so that the late verdict alone can be the cause of
        // giving up.
        if (c.heartbeats) send(make(Type::kHeartbeat));
        std::this_thread::sleep_for(50ms);
      }
      send(make(Type::kVerdict, asked->number, c.swallow ? 1 : 0));
    } else {
      for (int i = 0; i < 10; ++i) {
        send(make(Type::kHeartbeat));
        std::this_thread::sleep_for(50ms);
      }
    }
    if (!c.out.empty()) {
      ASSERT_TRUE(waitFor([&] { return !outside_.out().empty(); }));
      // The bound that is the behaviour: well within a second, with room for a loaded machine.
      EXPECT_LT(Clock::now() - pressed, 900ms);
    }
    if (c.givenUp) {
      // Has to be read before the sync, which would otherwise find this message in place of its
      // pong.
      std::optional<Message> given = receive();
      ASSERT_TRUE(given);
      EXPECT_EQ(given->type, Type::kGivenUp);
    }
    sync();
    // Checked after the sync, when a late verdict has been handled too: it neither takes "M+" back
    // nor adds to it.
    EXPECT_EQ(outside_.out(), c.out);
    // Given up: filtering is off, so the release goes straight on, unasked.
    press(BTN_MIDDLE, false);
    if (c.givenUp) {
      ASSERT_TRUE(waitFor([&] { return outside_.out().size() == 2; }));
      EXPECT_EQ(outside_.out().back(), "M-");
      sync();
      // The sync before this would already have failed on a release told ahead of the pong; this
      // looks for one that was read along with it.
      EXPECT_FALSE(receive(0ms)) << "the release was told while filtering was off";
    } else {
      std::optional<Message> told = receive();
      ASSERT_TRUE(told);
      EXPECT_EQ(told->event.kind, FilterEvent::kButtonUp);
      // A release is answered as well, so the helper is not left waiting for a verdict when the
      // round is torn down.
      send(make(Type::kVerdict, told->number, 0));
    }
  }
}

TEST_F(SessionTest, ASilentAgentLosesTheKeyboardsAndFilteringUntilItAsksAgain) {
  connect();
  Message interest(Type::kSetKeyInterest);
  interest.codes = {KEY_ESC};
  send(interest);
  sync();
  // Stopped: no heartbeat. Within the silence deadline and a tick, filtering stops.
  const auto silent = Clock::now();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(outside_.mutex);
    return !outside_.filtering;
  }));
  EXPECT_GE(Clock::now() - silent, 450ms);
  EXPECT_LT(Clock::now() - silent, 1000ms);
  {
    std::lock_guard lock(outside_.mutex);
    // The "esc" is the agent's request; the empty one is the helper's own, withdrawing the
    // interest as it gives up.
    EXPECT_EQ(outside_.interest, (std::vector<std::string>{"esc", ""}));
  }
  std::optional<Message> given = receive();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->type, Type::kGivenUp);
  // Keys and presses go straight on meanwhile, none of them told.
  devices_->inject(Frame{1, {InputEvent{EV_KEY, KEY_ESC, 1}}}, SourceKind::kKeyboard);
  press(BTN_MIDDLE, true);
  ASSERT_TRUE(waitFor([&] { return outside_.out().size() == 2; }));
  EXPECT_EQ(outside_.out(), (std::vector<std::string>{"esc+", "M+"}));
  // Heartbeats alone do not bring filtering back; the agent's asking does.
  send(make(Type::kHeartbeat));
  sync();
  EXPECT_FALSE(outside_.filtering);
  send(make(Type::kSetFiltering, 0, 1));
  sync();
  EXPECT_TRUE(outside_.filtering);
  // The matching press went out while filtering was off. Its release is told all the same now that
  // filtering is back, and the verdict 0 lets it through as "M-".
  press(BTN_MIDDLE, false);
  std::optional<Message> released = receive();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->event.kind, FilterEvent::kButtonUp);
  send(make(Type::kVerdict, released->number, 0));
  press(BTN_MIDDLE, true);
  std::optional<Message> asked = receive();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->event.kind, FilterEvent::kButtonDown);
  EXPECT_TRUE(asked->event.asks);
  send(make(Type::kVerdict, asked->number, 1));
  sync();
  EXPECT_EQ(outside_.out(), (std::vector<std::string>{"esc+", "M+", "M-"})) << "the new press is held";
}

// What the agent does before it answers happens before the helper goes on: here the chord,
// the left press kept, twenty times in one burst with nothing of it reaching the desktop.
TEST_F(SessionTest, ChordsInABurstLeakNothing) {
  connect();
  for (int i = 0; i < 20; ++i) {
    // All twenty chords are injected before the single wake written below, so the router has a
    // backlog to work through instead of one event at a time.
    devices_->inject(button(BTN_MIDDLE, true));
    devices_->inject(button(BTN_LEFT, true));
    devices_->inject(button(BTN_LEFT, false));
    devices_->inject(button(BTN_MIDDLE, false));
  }
  const uint64_t one = 1;
  ASSERT_EQ(write(session_->wakeFd(), &one, sizeof one), 8);
  // The agent: a middle press swallowed; a left press while it is pending keeps the press and
  // is swallowed with its release; the middle release after a chord is swallowed.
  int chords = 0;
  // Twenty chords of four events each make the 80 questions.
  for (int asked = 0; asked < 80; ++asked) {
    std::optional<Message> m = receive();
    ASSERT_TRUE(m) << "after " << asked << " events";
    ASSERT_EQ(m->type, Type::kEvent);
    if (m->event.button == Button::kLeft && m->event.kind == FilterEvent::kButtonDown) {
      // Sent ahead of the verdict on the same socket, so the helper keeps the middle press before
      // it learns the answer to the left one and moves on.
      send(make(Type::kKeepPress));
      ++chords;
    }
    send(make(Type::kVerdict, m->number, 1));
  }
  sync();
  EXPECT_EQ(chords, 20);
  EXPECT_EQ(outside_.out(), std::vector<std::string>{});
}

TEST_F(SessionTest, TheAgentsRequestsAreHeldToTheProtocol) {
  send(make(Type::kHello, kVersion));
  ASSERT_TRUE(receive());
  send(make(Type::kOpenDevices));
  ASSERT_TRUE(receive());
  Message interest(Type::kSetKeyInterest);
  // Esc by itself would be granted; with A beside it the whole request is dropped, and no interest
  // at all reaches the devices.
  interest.codes = {KEY_ESC, KEY_A};
  send(interest);
  Message key(Type::kPostButton);
  key.code = KEY_A;
  key.flag = 1;
  send(key);
  Message typed(Type::kTypeKey);
  typed.code = KEY_A;
  typed.flag = 1;
  send(typed);  // no typing keyboard asked for yet
  send(make(Type::kOpenTyping));
  std::optional<Message> opened = receive();
  ASSERT_TRUE(opened);
  // The flag is 1 in the answer about the typing keyboard, and the code is 1 because it opened.
  EXPECT_EQ(opened->flag, 1);
  EXPECT_EQ(opened->code, 1);
  send(typed);
  sync();
  EXPECT_EQ(outside_.interest, std::vector<std::string>{});
  // Only the second of the two equal key messages got through, the one sent after the keyboard was
  // opened; KEY_A is 30. The sync's pong also shows that a refused request does not end the
  // session.
  EXPECT_EQ(outside_.out(), (std::vector<std::string>{"typed 30+"}));
  const std::vector<std::string> lines = logged();
  EXPECT_EQ(lines, (std::vector<std::string>{"refused the agent's interest in the keys 1, 30: only Esc is told",
                                             "refused the agent's post of button 30: not a pointer button",
                                             "refused the agent's key 30: it has no typing keyboard"}));
}

// How a session ends: the devices go with it, and a press held for the agent goes on.
TEST_F(SessionTest, ASessionEndsOnCloseOrNonsenseAndLetsEverythingGo) {
  struct Case {
    const char* what;
    std::vector<uint8_t> last;  // sent after the held press; nothing: the socket closes
    const char* logged;
  };
  // The last case is well formed and decodes without error; it is refused for its direction, while
  // type 250 already fails in the decoder.
  const Case cases[] = {
      {"socket closed", {}, "the agent closed the connection"},
      {"bad message", {1, 0, 0, 0, 250}, "the agent sent a message of unknown type or fields (250)"},
      {"a helper's message", encode(make(Type::kGivenUp)),
       "the agent sent a message only the helper sends (type 69)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    outside_.reset();
    logged_.clear();
    decoder_ = Decoder{};
    SetUp();
    connect();
    press(BTN_MIDDLE, true);
    std::optional<Message> asked = receive();
    ASSERT_TRUE(asked);
    // The verdict swallows the press, so nothing is out yet; the "M+" expected at the end can come
    // only from the session's ending.
    send(make(Type::kVerdict, asked->number, 1));
    sync();
    EXPECT_EQ(outside_.out(), std::vector<std::string>{});
    if (c.last.empty()) {
      close(agent_);
      // Keeps TearDown from closing the same number again, which might by then belong to another
      // descriptor.
      agent_ = -1;
    } else {
      ASSERT_EQ(write(agent_, c.last.data(), c.last.size()), static_cast<ssize_t>(c.last.size()));
    }
    // The loop must have left before session_ is reset on this thread, since it calls into the
    // session until then.
    ASSERT_TRUE(waitFor([&] { return ended_.load(); }));
    session_.reset();
    EXPECT_TRUE(outside_.destroyed);
    EXPECT_EQ(outside_.out(), std::vector<std::string>{"M+"});
    ASSERT_FALSE(logged().empty());
    EXPECT_EQ(logged().back(), c.logged);
  }
}

TEST_F(SessionTest, AnAgentOfAnotherVersionIsRefused) {
  send(make(Type::kHello, kVersion + 1));
  std::optional<Message> refused = receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, Type::kRefused);
  // The numbers are written out, so this text has to change along with kVersion: 2 is kVersion + 1
  // and 1 is kVersion.
  EXPECT_EQ(refused->text, "the agent speaks version 2 of the protocol, this helper 1; install the agent and the "
                           "helper of one package");
  ASSERT_TRUE(waitFor([&] { return ended_.load(); }));
  // The refusal comes before any devices are made: the factory in SetUp, which sets this pointer,
  // has not run.
  EXPECT_EQ(devices_, nullptr);
}

}  // namespace
}  // namespace mv::evdev::helper
