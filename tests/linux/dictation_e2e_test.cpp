// Dictation end to end, every part real and started here: Xvfb, a private PulseAudio daemon
// whose default source is a pipe the test speaks flite phrases into at the pace of a
// microphone, the agent with its pocketsphinx recognizer, the user's mouse as a device of its
// own (xdotool for Esc), and x11_target as the focused application, pasting on Control+V. What the HUD says is read from
// its window's name, as a screen reader would, by an X client of the test's own. Every wait is
// for something the test sees happen, not for a time.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/speech/hub/model_hub.h"
#include "pulse_server.h"
#include "spoken_phrase.h"
#include "wav_file.h"
#include "x11_desktop.h"

// Last: Xlib's macros (None, Bool...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mv::x11test {
namespace {

using testing_support::PulseServer;

constexpr char kListening[] = "Listening\xE2\x80\xA6";
constexpr char kHudRole[] = "hud";
// What the user had copied before dictating.
constexpr char kUsersClip[] = "the user's own clip";

// Waits for input on an Xlib connection, so that a loop can also watch the clock.
bool awaitInput(Display* display, std::chrono::milliseconds timeout) {
  if (XPending(display) > 0) return true;
  pollfd p{ConnectionNumber(display), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0 && XPending(display) > 0;
}

// The HUD as other clients see it: whether its window is mapped and the name it carries
// (_NET_WM_NAME), every change in order, watched on a connection and thread of its own.
class HudWatch {
 public:
  struct Sight {
    bool shown = false;
    std::string name;
  };

  explicit HudWatch(const std::string& display) : display_(open(display)) {
    if (!display_) return;
    role_ = XInternAtom(display_, "WM_WINDOW_ROLE", False);
    netName_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~HudWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  HudWatch(const HudWatch&) = delete;
  HudWatch& operator=(const HudWatch&) = delete;

  bool ok() const { return display_ != nullptr; }

  // Waits for the HUD to be shown with a name that `accept` takes, among the sights after the
  // one the last wait matched; that sight is then the one matched. The name, or null.
  std::optional<std::string> waitShown(const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds timeout) {
    auto sight = waitFor([&](const Sight& s) { return s.shown && accept(s.name); }, timeout);
    return sight ? std::optional<std::string>(sight->name) : std::nullopt;
  }
  std::optional<std::string> waitShown(const std::string& name, std::chrono::milliseconds timeout) {
    return waitShown([&](const std::string& n) { return n == name; }, timeout);
  }
  // The same for the HUD going away: the name it had then, or null.
  std::optional<std::string> waitHidden(std::chrono::milliseconds timeout) {
    auto sight = waitFor([](const Sight& s) { return !s.shown; }, timeout);
    return sight ? std::optional<std::string>(sight->name) : std::nullopt;
  }
  std::vector<Sight> sights() {
    std::lock_guard lock(mutex_);
    return sights_;
  }

 private:
  std::optional<Sight> waitFor(const std::function<bool(const Sight&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Sight> found;
    cv_.wait_for(lock, timeout, [&] {
      for (; cursor_ < sights_.size(); ++cursor_) {
        if (match(sights_[cursor_])) {
          found = sights_[cursor_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  static Display* open(const std::string& display) {
    // Two threads of the test talk to X, each on a connection of its own; windows come and go
    // while they are looked at, and a request about one that has just gone is no failure.
    XInitThreads();
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(display.c_str());
  }

  void run() {
    // A HUD window made before the watch began.
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &rootReturn, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) consider(children[i]);
      if (children) XFree(children);
    }
    while (!stop_) {
      if (!awaitInput(display_, 50ms)) continue;
      XEvent e;
      XNextEvent(display_, &e);
      switch (e.type) {
        // The role is set before the window is first mapped.
        case MapNotify:
          if (e.xmap.window == hud_) {
            record(true);
          } else {
            consider(e.xmap.window);
          }
          break;
        case UnmapNotify:
          if (e.xunmap.window == hud_) record(false);
          break;
        case DestroyNotify:
          if (e.xdestroywindow.window == hud_) {
            record(false);
            hud_ = 0;
          }
          break;
        case PropertyNotify:
          if (e.xproperty.window == hud_ && e.xproperty.atom == netName_) record(shown_);
          break;
        default: break;
      }
    }
  }

  void consider(Window window) {
    if (windowText(display_, window, role_, XA_STRING) != kHudRole) return;
    hud_ = window;
    // Selected before the first read: no later change goes unseen.
    XSelectInput(display_, window, PropertyChangeMask | StructureNotifyMask);
    XWindowAttributes attributes{};
    const bool viewable = XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    record(viewable);
  }

  void record(bool shown) {
    shown_ = shown;
    Sight sight{shown, windowText(display_, hud_, netName_, utf8_)};
    std::lock_guard lock(mutex_);
    if (!sights_.empty() && sights_.back().shown == sight.shown && sights_.back().name == sight.name) return;
    sights_.push_back(std::move(sight));
    cv_.notify_all();
  }

  Display* display_;
  Atom role_ = 0, netName_ = 0, utf8_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Window hud_ = 0;     // watch thread only
  bool shown_ = false;  // watch thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sight> sights_;
  size_t cursor_ = 0;
};

// The application's lines from the last look on, up to the one `last` accepts; null when it
// does not come within `timeout`.
std::optional<std::vector<std::string>> receivedUntil(Process& target, const std::function<bool(const std::string&)>& last,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = target.readLine(std::max(left, 0ms));
    if (!line) return std::nullopt;
    lines.push_back(*line);
    if (last(*line)) return lines;
  }
}

// The application's lines until what they type is `bytes` long, or the timeout.
std::vector<std::string> typedUntil(Process& target, size_t bytes, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  receivedUntil(
      target,
      [&](const std::string& line) {
        lines.push_back(line);
        return typedText(lines).size() >= bytes;
      },
      timeout);
  return lines;
}

// Until the CLIPBOARD reads as `text` (null: nobody offers text).
bool waitForClipboard(Desktop& desktop, const std::optional<std::string>& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (desktop.clipboard() == text) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A desktop whose audio server is a private PulseAudio daemon with a pipe source as its
// microphone, the application pasting on Control+V, the agent, and a watch on the HUD.
struct SpeakingDesktop {
  explicit SpeakingDesktop(const PulseServer::Setup& setup = {}) : pulse(setup) {
    desktop.setEnv("PULSE_SERVER", pulse.address());
  }

  // Why the desktop could not be set up, or empty.
  std::string problem() const {
    if (!desktop.ok()) return "Xvfb did not start";
    if (!pulse.ready()) return "pulseaudio did not start: " + pulse.log();
    return {};
  }

  void start(const std::string& settings) {
    desktop.writeSettings(settings);
    target = &desktop.startTarget({"--paste"});
    hud = std::make_unique<HudWatch>(desktop.env().at("DISPLAY"));
    ASSERT_TRUE(hud->ok());
    agent = desktop.startAgent();
  }

  // The microphone: `pcm` into the pipe source at a microphone's pace, from now until it is
  // all written or `stop` is set.
  std::thread speak(const std::vector<char>& pcm, const std::atomic<bool>& stop) {
    return std::thread([this, &pcm, &stop] { testing_support::writePaced(pulse.fifo(), pcm, 32000, stop); });
  }

  Desktop desktop;
  PulseServer pulse;
  Process* target = nullptr;
  std::unique_ptr<HudWatch> hud;
  std::unique_ptr<Process> agent;
};

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = testing_support::words(reference);
  return static_cast<double>(testing_support::wordErrors(ref, testing_support::words(hypothesis))) /
         static_cast<double>(ref.size());
}

bool sharesAWord(const std::string& a, const std::string& b) {
  const auto wordsOfB = testing_support::words(b);
  const std::set<std::string> inB(wordsOfB.begin(), wordsOfB.end());
  for (const auto& w : testing_support::words(a)) {
    if (inB.count(w)) return true;
  }
  return false;
}

// The text the application got from a "paste T" line.
std::string pastedText(const std::string& line) { return typedText({"text " + line.substr(6)}); }

// --- a phrase from press to insertion

struct PhraseCase {
  const char* name;
  const char* voice;
  const char* phrase;
  bool typed;     // insertMode=string:type; pasted through the CLIPBOARD otherwise
  bool userClip;  // the user copied something before: the paste must give it back
  std::chrono::milliseconds frozen{0};  // the application is stopped from the release this long
  const char* written = nullptr;        // the text a person would type, when the phrase dictates marks
};

void PrintTo(const PhraseCase& c, std::ostream* os) { *os << c.name; }

class DictationEndToEnd : public testing::TestWithParam<PhraseCase> {};

// The button goes down before the phrase and up 0.3 s after it. The HUD says "Listening…",
// then the words so far while the button is held, and last the words that arrive, once, in
// the application at the release: capitalised, with one space after them, within a few
// wrong words. A paste leaves the user's clipboard as it was 0.7 s later, an empty one empty
// (the words do not linger there); typing never touches it.
TEST_P(DictationEndToEnd, SpokenPhraseArrivesInTheFocusedApplication) {
  const PhraseCase& c = GetParam();
  const std::vector<char> pcm = testing_support::spokenPhrasePcm("flite", c.voice, c.phrase, 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  ASSERT_NO_FATAL_FAILURE(s.start(c.typed ? "[General]\ninsertMode=string:type\n" : ""));
  const std::optional<std::string> usersClip = c.userClip ? std::optional<std::string>(kUsersClip) : std::nullopt;
  if (usersClip) {
    ASSERT_NO_FATAL_FAILURE(s.desktop.copy(*usersClip));
  }

  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown(kListening, 20s)) << s.agent->errorOutput();
  std::atomic<bool> stop{false};
  s.speak(pcm, stop).join();
  // The user lets go once the HUD has caught up with what was said: as the phrase ends,
  // normally, the words coming while they are spoken; later on a loaded machine, where the
  // model may still be loading at the hold (the audio waits for it). Caught up is as many
  // words as the error bound below leaves.
  const size_t said = testing_support::words(c.phrase).size();
  s.hud->waitShown(
      [&](const std::string& name) {
        return name != kListening && testing_support::words(name).size() * 10 >= said * 6;
      },
      60s);
  const std::vector<HudWatch::Sight> whileHeld = s.hud->sights();
  SelectionWatch clipboard(s.desktop.env().at("DISPLAY"));
  ASSERT_TRUE(clipboard.ok());
  if (c.frozen.count() > 0) s.target->signal(SIGSTOP);
  s.desktop.mouse({"release", "2"});
  if (c.frozen.count() > 0) {
    std::this_thread::sleep_for(c.frozen);
    s.target->signal(SIGCONT);
  }

  bool partialShown = false;
  for (const auto& sight : whileHeld) {
    partialShown |= sight.shown && sight.name != kListening && sharesAWord(sight.name, c.phrase);
  }
  EXPECT_TRUE(partialShown) << "the HUD showed no words while the button was held";

  // The click to focus reaches the application at the hold, and nothing of the middle button
  // after it: a middle release would paste PRIMARY in a terminal before the words.
  const std::vector<std::string> clickToFocus{"button-press 1 200 150", "button-release 1 200 150"};
  // The HUD shows the final words, then goes just before they are put in.
  const std::optional<std::string> final = s.hud->waitHidden(20s);
  ASSERT_TRUE(final) << s.agent->errorOutput();
  const std::string expected = *final + " ";
  std::string text;
  if (c.typed) {
    std::vector<std::string> lines = typedUntil(*s.target, expected.size(), 20s);
    const std::vector<std::string> rest = s.desktop.received();
    lines.insert(lines.end(), rest.begin(), rest.end());
    text = typedText(lines);
    ASSERT_GE(lines.size(), clickToFocus.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(clickToFocus.size())),
              clickToFocus);
    for (const auto& line : lines) EXPECT_EQ(line.find("control"), std::string::npos) << line;
    EXPECT_EQ(s.desktop.clipboard(), usersClip);
  } else {
    auto lines = receivedUntil(*s.target, [](const std::string& l) { return l.rfind("paste", 0) == 0; }, 30s);
    ASSERT_TRUE(lines) << "no paste\n" << s.agent->errorOutput();
    // The watch never reads the content, which would count as a read of the words.
    const size_t changesAtRead = clipboard.changes().size();
    // The CLIPBOARD held the words when the application pasted.
    ASSERT_EQ(lines->back().rfind("paste ", 0), 0u) << lines->back();
    text = pastedText(lines->back());
    lines->pop_back();
    const std::vector<std::string> rest = s.desktop.received();
    lines->insert(lines->end(), rest.begin(), rest.end());
    std::vector<std::string> expectedLines = clickToFocus;
    const auto paste = strokeLines({"Control_L"}, "v");
    expectedLines.insert(expectedLines.end(), paste.begin(), paste.end());
    EXPECT_EQ(*lines, expectedLines);
    EXPECT_TRUE(clipboard.waitForChange(changesAtRead, 10s)) << "the user's clipboard did not come back";
    EXPECT_TRUE(waitForClipboard(s.desktop, usersClip, 10s)) << "the user's clipboard did not come back";
  }

  EXPECT_EQ(text, expected) << "the application got other words than the HUD showed last";
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 1), " ");
  EXPECT_NE(text[text.size() - 2], ' ') << '"' << text << '"';
  EXPECT_TRUE(text[0] >= 'A' && text[0] <= 'Z') << text;
  EXPECT_LE(wordErrorRate(c.written ? c.written : c.phrase, text), 0.4) << '"' << text << "\" for \"" << c.phrase << '"';
  if (c.written) {
    // The marks arrive as marks, never as their words.
    EXPECT_EQ(text.find("comma"), std::string::npos) << text;
    EXPECT_EQ(text.find("period"), std::string::npos) << text;
    EXPECT_NE(text.find_first_of(",."), std::string::npos) << text;
  }
}

const PhraseCase kPhrases[] = {
    {"PastedSlt", "slt", "please open the door and turn on the light", false, true},
    {"TypedRms", "rms", "send a message to my mother tomorrow morning", true, true},
    {"PastedAwbOnAnEmptyClipboard", "awb", "the train leaves the station at seven", false, false},
    {"PastedIntoAnApplicationBusyForOneAndAHalfSeconds", "slt", "please open the door and turn on the light", false,
     true, 1500ms},
    {"PastedWithSpokenPunctuation", "slt", "thanks for the update comma i will call you at nine thirty period", false,
     true, 0ms, "Thanks for the update, I will call you at 9:30."},
};

INSTANTIATE_TEST_SUITE_P(Voices, DictationEndToEnd, testing::ValuesIn(kPhrases),
                         [](const testing::TestParamInfo<PhraseCase>& info) { return info.param.name; });

// A terminal pastes PRIMARY on a middle release: dictating into xterm (its click to focus
// first, then the words typed, as xterm pastes the CLIPBOARD from no key, though the setting
// says paste) puts in exactly the words, with nothing of what another application had selected,
// and leaves the clipboard alone.
TEST(DictationIntoATerminal, XtermReceivesExactlyTheWords) {
  const std::string phrase = "please open the door and turn on the light";
  const std::vector<char> pcm = testing_support::spokenPhrasePcm("flite", "slt", phrase, 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  Desktop desktop;
  PulseServer pulse(PulseServer::Setup{});
  ASSERT_TRUE(desktop.ok());
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  desktop.setEnv("PULSE_SERVER", pulse.address());
  desktop.writeSettings("[General]\nsounds=bool:false\n");
  desktop.select("<selected elsewhere>");
  desktop.copy("the user's clip");
  Xterm xterm(desktop);
  ASSERT_TRUE(xterm.ok());
  HudWatch hud(desktop.env().at("DISPLAY"));
  ASSERT_TRUE(hud.ok());
  auto agent = desktop.startAgent();
  const AgentWindow& w = xterm.window();
  desktop.mouse({"move", std::to_string(w.x + w.width / 2), std::to_string(w.y + w.height / 2), "press", "2"});
  ASSERT_TRUE(hud.waitShown(kListening, 20s)) << agent->errorOutput();
  std::atomic<bool> stop{false};
  testing_support::writePaced(pulse.fifo(), pcm, 32000, stop);
  const size_t said = testing_support::words(phrase).size();
  hud.waitShown(
      [&](const std::string& name) {
        return name != kListening && testing_support::words(name).size() * 10 >= said * 6;
      },
      60s);
  desktop.mouse({"release", "2"});
  const std::optional<std::string> final = hud.waitHidden(20s);
  ASSERT_TRUE(final) << agent->errorOutput();
  const std::string expected = *final + " ";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (xterm.received().size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // Anything after the words (a late paste) would come within moments.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(xterm.received(), expected) << agent->errorOutput();
  EXPECT_EQ(desktop.clipboard(), "the user's clip");
}

// --- what a screen reader hears

// The HUD's words are a notification that shows with each new text, which is how a screen
// reader learns of them (AT-SPI through tests/linux/atspi_probe.py): "Listening…" at the hold,
// the words so far while the button is held, and the words that go in.
TEST(DictationHeard, AScreenReaderHearsEveryTextOfTheHud) {
  if (const std::string missing = ScreenReader::unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string phrase = "please open the door and turn on the light";
  const std::vector<char> pcm = testing_support::spokenPhrasePcm("flite", "slt", phrase, 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  ASSERT_TRUE(s.desktop.startAccessibility()) << s.desktop.failure();
  ASSERT_NO_FATAL_FAILURE(s.start(""));
  ScreenReader reader(s.desktop);
  ASSERT_TRUE(reader.listen()) << reader.problem();
  auto shown = [](const std::function<bool(const std::string&)>& text) {
    return [text](const ScreenReader::Event& e) {
      return e.role == "notification" && e.type == "object:state-changed:showing=1" && text(e.name);
    };
  };

  s.desktop.mouse({"move", "200", "150", "press", "2"});
  const auto listening = reader.waitFor(shown([](const std::string& t) { return t == kListening; }), 20s);
  std::atomic<bool> stop{false};
  s.speak(pcm, stop).join();
  const auto partial = reader.waitFor(
      shown([&](const std::string& t) { return t != kListening && sharesAWord(t, phrase); }), 60s);
  s.desktop.mouse({"release", "2"});
  const std::optional<std::string> final = s.hud->waitHidden(20s);
  ASSERT_TRUE(listening) << s.agent->errorOutput();
  ASSERT_TRUE(partial) << "no words heard while the button was held";
  ASSERT_TRUE(final) << s.agent->errorOutput();
  EXPECT_TRUE(reader.waitFor(shown([&](const std::string& t) { return t == *final; }), 10s))
      << "the words that go in were not heard: " << *final;
}

// --- holds that insert nothing

// Esc while the words come in: the HUD says "Cancelled", and nothing arrives, not even when the
// recognizer's answer would have come, nor at the release: a hold is never a click.
TEST(DictationInterrupted, EscapeWhileTheWordsComeInInsertsNothing) {
  const std::string phrase = "the quick brown fox jumps over the lazy dog";
  const std::vector<char> pcm = testing_support::spokenPhrasePcm("flite", "slt", phrase, 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  ASSERT_NO_FATAL_FAILURE(s.start(""));
  ASSERT_NO_FATAL_FAILURE(s.desktop.copy(kUsersClip));

  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown(kListening, 20s)) << s.agent->errorOutput();
  std::atomic<bool> stop{false};
  std::thread microphone = s.speak(pcm, stop);
  const auto words = s.hud->waitShown([&](const std::string& name) { return sharesAWord(name, phrase); }, 20s);
  if (words) s.desktop.xdotool({"key", "Escape"});
  const auto cancelled = s.hud->waitShown("Cancelled", 10s);
  stop = true;
  microphone.join();
  ASSERT_TRUE(words) << "no words on the HUD";
  ASSERT_TRUE(cancelled);
  s.desktop.mouse({"release", "2"});
  // The flash goes 2.2 s after the cancel: long after any answer to the recording would have.
  ASSERT_EQ(s.hud->waitHidden(15s), "Cancelled");
  // Nothing at all: the click to focus waits for text that a cancelled recording never has.
  EXPECT_EQ(s.desktop.received(), std::vector<std::string>{});
  EXPECT_EQ(s.desktop.clipboard(), kUsersClip);
}

// The audio server's clients, but for pactl itself, which asks.
std::vector<std::string> audioClients(const PulseServer& pulse, const Desktop& desktop) {
  Process pactl({"pactl", "-s", pulse.address(), "list", "short", "clients"}, desktop.env());
  std::vector<std::string> clients;
  std::istringstream lines(pactl.readAll(10s).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find("pactl") == std::string::npos) clients.push_back(line);
  }
  return clients;
}

// The agent quits while the words come in: the middle button held, Esc grabbed, the
// microphone's stream open and the decoder at work. It ends with status 0 and leaves nothing
// behind: no client at the audio server, and once the button is up the application gets Esc
// and a middle click as they are.
TEST(DictationInterrupted, QuittingWhileTheWordsComeInLeavesNothingBehind) {
  const std::string phrase = "the quick brown fox jumps over the lazy dog";
  const std::vector<char> pcm = testing_support::spokenPhrasePcm("flite", "slt", phrase, 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  ASSERT_NO_FATAL_FAILURE(s.start("[General]\nclickToFocus=bool:false\n"));

  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown(kListening, 20s)) << s.agent->errorOutput();
  std::atomic<bool> stop{false};
  std::thread microphone = s.speak(pcm, stop);
  const auto words = s.hud->waitShown([&](const std::string& name) { return sharesAWord(name, phrase); }, 20s);
  const auto recording = audioClients(s.pulse, s.desktop);
  s.agent->signal(SIGTERM);
  const auto status = s.agent->wait(10s);
  stop = true;
  microphone.join();
  ASSERT_TRUE(words) << "no words on the HUD";
  EXPECT_FALSE(recording.empty()) << "the agent was no client of the audio server";
  EXPECT_EQ(status, 0) << s.agent->errorOutput();
  EXPECT_EQ(audioClients(s.pulse, s.desktop), std::vector<std::string>{});
  s.desktop.mouse({"release", "2"});
  s.desktop.received();  // the release, which the server hands on once nobody grabs the button
  s.desktop.xdotool({"key", "Escape"});
  s.desktop.mouse({"click", "2"});
  EXPECT_EQ(s.desktop.received(), (std::vector<std::string>{"key-press Escape -", "text \\x1b", "key-release Escape -",
                                                            "button-press 2 200 150", "button-release 2 200 150"}));
}

// The audio server went away after the agent started: the hold flashes why, and the release
// inserts nothing: a hold is never a click.
TEST(DictationInterrupted, AHoldWithTheAudioServerGoneFlashesWhyAndInsertsNothing) {
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  ASSERT_NO_FATAL_FAILURE(s.start("[General]\nclickToFocus=bool:false\n"));
  s.pulse.kill();

  s.desktop.mouse({"move", "200", "150", "press", "2"});
  const auto failure = s.hud->waitShown(
      [](const std::string& name) { return name.rfind("No audio server: ", 0) == 0; }, 20s);
  s.desktop.mouse({"release", "2"});
  ASSERT_TRUE(failure) << s.agent->errorOutput();
  EXPECT_EQ(s.desktop.received(), std::vector<std::string>{});
  EXPECT_EQ(s.hud->waitHidden(15s), failure) << "the failure stays on screen";
}

// --- the microphone lost in a recording

struct LossCase {
  const char* name;
  bool killServer;  // else the microphone's module is unloaded
  const char* what;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class MicrophoneLost : public testing::TestWithParam<LossCase> {};

// The microphone goes away while the words come in. The HUD says "Microphone lost" from then on,
// not words as if it still listened; standard error says it in one line of the agent's; what
// was heard goes in at the release. The agent runs on, and once a microphone is back the next
// dictation is as ever.
TEST_P(MicrophoneLost, IsToldAndWhatWasHeardGoesIn) {
  const LossCase& c = GetParam();
  const std::string phrase = "please open the door and turn on the light";
  const std::vector<char> pcm = testing_support::spokenPhrasePcm("flite", "slt", phrase, 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  ASSERT_NO_FATAL_FAILURE(s.start("[General]\ninsertMode=string:type\nclickToFocus=bool:false\nsounds=bool:false\n"));
  // The model loaded, so that words come while the phrase is spoken.
  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown(kListening, 20s)) << s.agent->errorOutput();

  std::atomic<bool> stop{false};
  std::thread microphone = s.speak(pcm, stop);
  const auto words = s.hud->waitShown([&](const std::string& name) { return sharesAWord(name, phrase); }, 20s);
  if (c.killServer) {
    s.pulse.kill();
  } else {
    EXPECT_EQ(run({"pactl", "-s", s.pulse.address(), "unload-module", "module-pipe-source"}, s.desktop.env()), 0);
  }
  stop = true;
  microphone.join();
  ASSERT_TRUE(words) << "no words on the HUD" << s.agent->errorOutput();
  const auto lost = s.hud->waitShown("Microphone lost", 10s);
  ASSERT_TRUE(lost) << s.agent->errorOutput();
  std::filesystem::create_directories(MURMURVANE_SCREENSHOT_DIR);
  s.desktop.screenshot(std::string(MURMURVANE_SCREENSHOT_DIR) + "/microphone-lost-" + c.name + ".png");
  // Words of the audio before the loss may still be decoded: the HUD goes on saying it.
  std::this_thread::sleep_for(1s);
  const std::vector<HudWatch::Sight> whileHeld = s.hud->sights();
  s.desktop.mouse({"release", "2"});
  const std::optional<std::string> final = s.hud->waitHidden(20s);
  ASSERT_TRUE(final) << s.agent->errorOutput();
  const auto loss = std::find_if(whileHeld.begin(), whileHeld.end(),
                                 [](const HudWatch::Sight& sight) { return sight.name == "Microphone lost"; });
  for (auto it = loss; it != whileHeld.end(); ++it) {
    EXPECT_EQ(it->name, "Microphone lost") << "the HUD showed more while the button was held";
  }
  const std::string text = typedText(typedUntil(*s.target, final->size() + 1, 20s));
  EXPECT_TRUE(sharesAWord(text, phrase)) << "\"" << text << "\" went in";

  const std::string error = s.agent->errorOutput(300ms);
  EXPECT_EQ(strayErrorLines(error), std::vector<std::string>{}) << error;
  const std::string told = std::string("murmurvane: microphone lost during a recording: ") + c.what +
                           "; what was heard until then goes in at the release\n";
  size_t at = error.find(told);
  EXPECT_NE(at, std::string::npos) << error;
  if (at != std::string::npos) {
    EXPECT_EQ(error.find(told, at + 1), std::string::npos) << "said twice\n" << error;
  }
  EXPECT_FALSE(s.agent->wait(0ms)) << error;

  // A microphone again: the server restarted, or the module loaded anew.
  if (c.killServer) {
    ASSERT_TRUE(s.pulse.restart()) << s.pulse.log();
  } else {
    ASSERT_EQ(run({"pactl", "-s", s.pulse.address(), "load-module", "module-pipe-source", "source_name=mic",
                   "file=" + s.pulse.fifo(), "format=s16le", "rate=16000", "channels=1"},
                  s.desktop.env()),
              0);
  }
  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown(kListening, 20s)) << s.agent->errorOutput();
  stop = false;
  s.speak(pcm, stop).join();
  s.hud->waitShown([&](const std::string& name) { return name != kListening && sharesAWord(name, phrase); }, 20s);
  s.desktop.mouse({"release", "2"});
  const std::optional<std::string> again = s.hud->waitHidden(20s);
  ASSERT_TRUE(again) << s.agent->errorOutput();
  const std::string second = typedText(typedUntil(*s.target, again->size() + 1, 20s));
  EXPECT_LE(wordErrorRate(phrase, second), 0.4) << '"' << second << '"' << s.agent->errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Audio, MicrophoneLost,
                         testing::Values(LossCase{"AudioServerKilled", true, "the audio server went away"},
                                         LossCase{"SourceUnloaded", false, "the microphone was removed"}),
                         [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// --- standard error

struct StderrCase {
  const char* name;
  bool speakers;  // the audio server has an output for the sounds; else libcanberra falls back on ALSA
};

void PrintTo(const StderrCase& c, std::ostream* os) { *os << c.name; }

class StandardError : public testing::TestWithParam<StderrCase> {};

// Without --verbose standard error holds the agent's own lines only, from the start through a
// dictation with its sounds to the quit: each begins with "murmurvane: ", none is blank, none
// is a library's (ALSA's "ALSA lib pcm_pulse.c:…" and the blank line after it, PulseAudio's,
// pocketsphinx's, Qt's).
TEST_P(StandardError, HoldsOnlyTheAgentsOwnLines) {
  const StderrCase& c = GetParam();
  const std::string phrase = "please open the door and turn on the light";
  const std::vector<char> pcm = testing_support::spokenPhrasePcm("flite", "slt", phrase, 0.3, 0.3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  PulseServer::Setup setup;
  setup.nullSink = c.speakers;
  SpeakingDesktop s(setup);
  ASSERT_EQ(s.problem(), "");
  ASSERT_NO_FATAL_FAILURE(s.start("[General]\ninsertMode=string:type\nsounds=bool:true\n"));
  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown([](const std::string&) { return true; }, 20s)) << s.agent->errorOutput();
  std::atomic<bool> stop{false};
  s.speak(pcm, stop).join();
  s.hud->waitShown([&](const std::string& name) { return sharesAWord(name, phrase); }, 20s);
  s.desktop.mouse({"release", "2"});
  const std::optional<std::string> final = s.hud->waitHidden(20s);
  ASSERT_TRUE(final) << s.agent->errorOutput();
  const std::string text = typedText(typedUntil(*s.target, final->size() + 1, 20s));
  EXPECT_TRUE(sharesAWord(text, phrase)) << text;
  // The sound of the end ("Pop") has been played, or has failed, by then.
  std::this_thread::sleep_for(1s);
  s.agent->signal(SIGTERM);
  EXPECT_EQ(s.agent->wait(10s), 0);

  const std::string error = s.agent->errorOutput();
  EXPECT_EQ(strayErrorLines(error), std::vector<std::string>{}) << error;
  for (const char* library : {"ALSA", "PulseAudio", "pocketsphinx", "Qt", "X server"}) {
    EXPECT_EQ(error.find(std::string("murmurvane: ") + library + ": "), std::string::npos) << error;
  }
  EXPECT_EQ(error.find("\n\n"), std::string::npos) << "a blank line\n" << error;
  EXPECT_NE(error.find("murmurvane: input: "), std::string::npos) << "the start's first line is missing\n" << error;
}

INSTANTIATE_TEST_SUITE_P(Quiet, StandardError,
                         testing::Values(StderrCase{"SoundsPlayed", true}, StderrCase{"SoundsWithoutSpeakers", false}),
                         [](const testing::TestParamInfo<StderrCase>& info) { return info.param.name; });

// --- dictation with a Whisper model from the hub's cache

namespace whisper_cases {

// A word as the model may write it: lower case, without the punctuation around it.
std::vector<std::string> plainWords(const std::string& text) {
  std::vector<std::string> out;
  for (std::string w : testing_support::words(text)) {
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.front()))) w.erase(w.begin());
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

double plainErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = plainWords(reference);
  return static_cast<double>(testing_support::wordErrors(ref, plainWords(hypothesis))) / static_cast<double>(ref.size());
}

// The desktop with the agent set to dictate with whisper-tiny, found in the hub's cache where
// the tests' fixture put it (the agent fetches nothing it was not asked to).
void startWithWhisper(SpeakingDesktop& s, const std::string& more) {
  // The desktop's HOME is its own: the cache is named as the tests' environment finds it.
  s.desktop.setEnv("HF_HUB_CACHE", hub::HubSettings::fromEnvironment().cache.string());
  s.desktop.setEnv("HF_HUB_OFFLINE", "1");
  ASSERT_NO_FATAL_FAILURE(
      s.start("[General]\nspeechModel=string:openai/whisper-tiny\nsounds=bool:false\nspeechThreads=2\n" + more));
}

struct SaidCase {
  const char* name;
  const char* voice;  // espeak-ng's
  const char* phrase;
  const char* localeID;  // the Language menu's choice; empty: the user's locale (English)
  bool typed;
  double maxErrors;  // word error rate, on words without their punctuation (whisper-tiny's, on espeak-ng)
};

void PrintTo(const SaidCase& c, std::ostream* os) { *os << c.name; }

class WhisperDictation : public testing::TestWithParam<SaidCase> {};

// The words arrive as the model writes them: capitalised and punctuated by it, in the chosen
// language, once, with the space after them.
TEST_P(WhisperDictation, SpokenPhraseArrivesAsTheModelWritesIt) {
  const SaidCase& c = GetParam();
  const std::vector<char> pcm = testing_support::espeakPhrasePcm(c.voice, c.phrase, 0.3, 0.6);
  ASSERT_FALSE(pcm.empty()) << "espeak-ng or sox did not speak";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  std::string settings = c.typed ? "insertMode=string:type\n" : "";
  if (*c.localeID) settings += std::string("localeID=string:") + c.localeID + "\n";
  ASSERT_NO_FATAL_FAILURE(startWithWhisper(s, settings));

  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown(kListening, 30s)) << s.agent->errorOutput();
  std::atomic<bool> stop{false};
  s.speak(pcm, stop).join();
  const size_t said = plainWords(c.phrase).size();
  s.hud->waitShown(
      [&](const std::string& name) { return name != kListening && plainWords(name).size() * 10 >= said * 6; }, 60s);
  bool partialShown = false;
  for (const auto& sight : s.hud->sights()) partialShown |= sight.shown && sight.name != kListening && !sight.name.empty();
  s.desktop.mouse({"release", "2"});
  EXPECT_TRUE(partialShown) << "the HUD showed no words while the button was held";

  const std::optional<std::string> final = s.hud->waitHidden(30s);
  ASSERT_TRUE(final) << s.agent->errorOutput();
  const std::string expected = *final + " ";
  std::string text;
  if (c.typed) {
    text = typedText(typedUntil(*s.target, expected.size(), 30s));
  } else {
    auto lines = receivedUntil(*s.target, [](const std::string& l) { return l.rfind("paste", 0) == 0; }, 30s);
    ASSERT_TRUE(lines) << "no paste\n" << s.agent->errorOutput();
    text = pastedText(lines->back());
  }
  EXPECT_EQ(text, expected) << "the application got other words than the HUD showed last";
  EXPECT_LE(plainErrorRate(c.phrase, text), c.maxErrors) << '"' << text << "\" for \"" << c.phrase << '"';
  ASSERT_GE(text.size(), 3u);
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[0]))) << text;
  EXPECT_NE(std::string(".?!").find(text[text.size() - 2]), std::string::npos) << "no sentence end: " << text;
}

const SaidCase kSaid[] = {
    {"EnglishPasted", "en-us", "please call me back when you get a chance", "", false, 0.3},
    {"EnglishTyped", "en-us", "remind me to water the plants tomorrow morning", "", true, 0.3},
    {"German", "de", "ich komme morgen um neun Uhr in das Büro", "de", false, 0.7},
    {"French", "fr", "je voudrais une tasse de café s'il vous plaît", "fr", false, 0.85},
    {"Spanish", "es", "mañana vamos a la playa con mis amigos", "es", false, 0.7},
};

INSTANTIATE_TEST_SUITE_P(Languages, WhisperDictation, testing::ValuesIn(kSaid),
                         [](const testing::TestParamInfo<SaidCase>& info) { return info.param.name; });

struct QuietCase {
  const char* name;
  const char* kind;  // for noisePcm(): "silence", "pinknoise", "cough"
  double seconds;
  double volume;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class WhisperNothingSaid : public testing::TestWithParam<QuietCase> {};

// A hold in which nobody speaks inserts nothing: not the "Thank you." or "you" a model writes
// for silence, nor an annotation of the noise.
TEST_P(WhisperNothingSaid, InsertsNothing) {
  const QuietCase& c = GetParam();
  std::vector<char> pcm;
  if (std::string_view(c.kind) == "silence") {
    pcm.assign(static_cast<size_t>(c.seconds * 32000), 0);
  } else {
    pcm = testing_support::noisePcm(c.kind, c.seconds, c.volume);
  }
  ASSERT_FALSE(pcm.empty()) << "sox did not make the noise";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  ASSERT_NO_FATAL_FAILURE(startWithWhisper(s, ""));
  ASSERT_NO_FATAL_FAILURE(s.desktop.copy(kUsersClip));

  s.desktop.mouse({"move", "200", "150", "press", "2"});
  ASSERT_TRUE(s.hud->waitShown(kListening, 30s)) << s.agent->errorOutput();
  std::atomic<bool> stop{false};
  s.speak(pcm, stop).join();
  s.desktop.mouse({"release", "2"});
  ASSERT_TRUE(s.hud->waitHidden(30s)) << s.agent->errorOutput();
  // Any text would come within moments of the HUD going.
  std::this_thread::sleep_for(1500ms);
  for (const std::string& line : s.desktop.received()) {
    EXPECT_EQ(line.rfind("paste", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("text", 0), std::string::npos) << line;
  }
  EXPECT_EQ(s.desktop.clipboard(), kUsersClip);
}

const QuietCase kQuiet[] = {
    {"Silence", "silence", 3, 0},
    {"PinkNoise", "pinknoise", 4, 0.05},
    {"LoudPinkNoise", "pinknoise", 4, 0.3},
    {"Cough", "cough", 2, 0.8},
};

INSTANTIATE_TEST_SUITE_P(Sounds, WhisperNothingSaid, testing::ValuesIn(kQuiet),
                         [](const testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

}  // namespace whisper_cases

// --- the first words heard by a model just loaded

using whisper_cases::plainErrorRate;
using whisper_cases::plainWords;
using whisper_cases::startWithWhisper;

// 16-bit samples `gain` times as loud, clipped as a microphone's converter clips them.
std::vector<char> louder(std::vector<char> pcm, double gain) {
  for (size_t at = 0; at + 1 < pcm.size(); at += 2) {
    int16_t v;
    std::memcpy(&v, &pcm[at], 2);
    v = static_cast<int16_t>(std::clamp(std::lround(v * gain), -32768L, 32767L));
    std::memcpy(&pcm[at], &v, 2);
  }
  return pcm;
}

struct Dictated {
  std::string firstShown;  // what the HUD said first
  std::string text;        // what went in
};

// Holds, speaks `pcm` as soon as the HUD shows, whatever it says (the user does not wait for a
// model to load), lets go once the words so far are most of `said` words or the HUD has
// nothing more to show, and returns what the HUD said first and the text typed.
Dictated dictate(SpeakingDesktop& s, const std::vector<char>& pcm, size_t said) {
  Dictated d;
  s.desktop.mouse({"move", "200", "150", "press", "2"});
  const auto first = s.hud->waitShown([](const std::string&) { return true; }, 30s);
  if (!first) return d;
  d.firstShown = *first;
  std::atomic<bool> stop{false};
  s.speak(pcm, stop).join();
  s.hud->waitShown(
      [&](const std::string& name) { return name != kListening && testing_support::words(name).size() * 10 >= said * 6; },
      30s);
  s.desktop.mouse({"release", "2"});
  if (const std::optional<std::string> final = s.hud->waitHidden(30s)) {
    d.text = typedText(typedUntil(*s.target, final->size() + 1, 20s));
  }
  return d;
}

struct FirstWordsCase {
  const char* name;
  bool whisper;   // whisper-tiny; pocketsphinx otherwise
  bool idleFree;  // the model is freed for idleness after the warm dictation, and heard again
};

void PrintTo(const FirstWordsCase& c, std::ostream* os) { *os << c.name; }

class FirstWords : public testing::TestWithParam<FirstWordsCase> {};

// A loud microphone (flite's rms voice three times as loud, clipped), which a pocketsphinx
// decoder that had never heard it garbled for the first seconds ("The alpha bravo Charlie go to
// incorporate it") where a warm one had them right. The first dictation after the start,
// spoken while the model loads, and the first after the model was freed for idleness give the
// words of a warm agent's dictation of the same clip.
TEST_P(FirstWords, AreTheWordsAWarmAgentHears) {
  const FirstWordsCase& c = GetParam();
  const std::string phrase = "alpha bravo charlie delta echo";
  const std::vector<char> pcm =
      louder(testing_support::spokenPhrasePcm("flite", "rms", phrase + " period", 0.3, 0.3), 3);
  ASSERT_FALSE(pcm.empty()) << "flite did not speak";
  SpeakingDesktop s;
  ASSERT_EQ(s.problem(), "");
  const std::string settings = std::string("insertMode=string:type\nclickToFocus=bool:false\n") +
                               (c.idleFree ? "speechIdleSeconds=2\n" : "");
  if (c.whisper) {
    ASSERT_NO_FATAL_FAILURE(startWithWhisper(s, settings));
  } else {
    ASSERT_NO_FATAL_FAILURE(s.start("[General]\n" + settings));
  }
  const size_t said = testing_support::words(phrase).size();
  Dictated fresh = dictate(s, pcm, said);
  const Dictated warm = dictate(s, pcm, said);
  EXPECT_EQ(warm.firstShown, kListening);
  if (c.idleFree) {
    std::this_thread::sleep_for(4s);
    fresh = dictate(s, pcm, said);
  }
  std::printf("[ first ] fresh \"%s\", warm \"%s\"\n", fresh.text.c_str(), warm.text.c_str());
  EXPECT_EQ(fresh.firstShown, "Loading the speech model\xE2\x80\xA6") << "the model was loaded already";
  ASSERT_FALSE(warm.text.empty()) << s.agent->errorOutput();
  EXPECT_EQ(plainWords(fresh.text), plainWords(warm.text));
  if (!c.whisper) {
    const std::vector<std::string> got = plainWords(fresh.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(got.size(), 3))),
              (std::vector<std::string>{"alpha", "bravo", "charlie"}))
        << fresh.text;
    EXPECT_LE(plainErrorRate(phrase, fresh.text), 0.2) << fresh.text;
  }
}

const FirstWordsCase kPocketsphinxFirstWords[] = {
    {"RightAfterTheStart", false, false},
    {"AfterTheModelWasFreed", false, true},
};
const FirstWordsCase kWhisperFirstWords[] = {
    {"RightAfterTheStart", true, false},
    {"AfterTheModelWasFreed", true, true},
};

std::string firstWordsName(const testing::TestParamInfo<FirstWordsCase>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Pocketsphinx, FirstWords, testing::ValuesIn(kPocketsphinxFirstWords), firstWordsName);
INSTANTIATE_TEST_SUITE_P(WhisperModel, FirstWords, testing::ValuesIn(kWhisperFirstWords), firstWordsName);


}  // namespace
}  // namespace mv::x11test
