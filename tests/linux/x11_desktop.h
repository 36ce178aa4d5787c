#pragma once

// The desktop the agent's tests run it on: a private Xvfb with a settings home of its own,
// optionally a window manager (openbox or xfwm4, as users run them), the recording application
// (x11_target) covering the screen, the user's mouse as a pointer device of its own
// (x11_mouse_tool), xdotool for keys and for input from another client, xclip as another
// clipboard client, trayer as the system tray, a connection of the test's own that looks at
// the window tree, and a screen reader's view of the agent through AT-SPI.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "x11_harness.h"

struct _XDisplay;

namespace mv::x11test {

// What runs on the X server besides the applications. A window manager grabs buttons and keys
// on the windows it frames, moves the focus on a click and takes part in every map: input the
// agent replays must reach applications under it as it does without one.
enum class WindowManager { Bare, Openbox, Xfwm4 };
inline constexpr WindowManager kWindowManagers[] = {WindowManager::Bare, WindowManager::Openbox,
                                                    WindowManager::Xfwm4};
// "bare", "openbox", "xfwm4": the last part of the name of a test that runs on each desktop.
std::string desktopName(WindowManager wm);

// An 8-bit text property of a window (up to 16 KiB) of `type`; empty when it has none.
std::string windowText(_XDisplay* display, unsigned long window, unsigned long property, unsigned long type);

// A viewable window of the agent's, as the X server has it (root coordinates).
struct AgentWindow {
  unsigned long id = 0;
  // A panel's identifier ("palette", "chooser", "hud": its WM_WINDOW_ROLE), else the title (a
  // menu's "murmurvane").
  std::string name;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // A child of the root window or of a window manager's frame; a tray icon lives inside the
  // tray.
  bool topLevel = true;
};

class Desktop {
 public:
  // Returns once the window manager, if any, owns the screen (WM_S0); ok() is false when it
  // does not come up, and failure() says why.
  explicit Desktop(WindowManager wm = WindowManager::Bare);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return server_.ok() && failure_.empty(); }
  const std::string& failure() const { return failure_; }
  WindowManager windowManager() const { return wm_; }
  // The X server's process: killing it is the session ending under every client.
  pid_t serverPid() const { return server_.pid(); }
  const std::map<std::string, std::string>& env() const { return env_; }
  // A private directory that goes with the desktop.
  const std::string& home() const { return home_.path(); }
  std::string configHome() const { return home_.path() + "/config"; }

  void writeSettings(const std::string& ini);
  // Sets a variable of the environment the desktop's programs start with (the agent's audio
  // server, say).
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  std::string readSettings() const;

  // The application window covers the screen, so every click at a test's positions is its.
  // Under a window manager it is an ordinary framed window, else override-redirect.
  Process& startTarget(const std::vector<std::string>& extra = {});
  // The agent, with `extra` arguments (--verbose), once it says it is ready.
  std::unique_ptr<Process> startAgent(const std::vector<std::string>& extra = {});
  // trayer along the top edge; returns once it holds the system tray selection.
  void startTray();
  // The accessibility bus (AT-SPI), started as a session starts it, from the desktop's session
  // bus (one of its own when it has none yet): the agent started afterwards registers there
  // as it does for a screen reader. False, with failure() saying why, when it does not come up.
  bool startAccessibility();

  // Starts a program of the desktop's, with its environment.
  std::unique_ptr<Process> start(const std::vector<std::string>& argv);

  void xdotool(std::vector<std::string> args);
  // The user's mouse, a pointer device of its own: runs x11_mouse_tool's commands ("move 200
  // 150", "press 2", "sleep 700"...; one word each, as in its argument list) and returns once
  // the server has taken them.
  void mouse(const std::vector<std::string>& commands);
  // The user's hand on mouse and keyboard: steps of one command each, "key NAME" for a key and
  // "xdotool ARGS..." for anything else of xdotool's, else a command of the mouse ("press 2",
  // "glide 300 220 5 100").
  void user(const std::vector<std::string>& steps);
  // Moves the pointer to (x, y) and clicks `button` `count` times in a row (a double click
  // when 2).
  void click(int x, int y, int count = 1, int button = 1);

  // What the application received since the last call, up to a key press that goes to it
  // after everything the agent was to do has had time to arrive.
  std::vector<std::string> received();

  // Every viewable window of the agent's, anywhere in the window tree.
  std::vector<AgentWindow> agentWindows();
  // Every viewable window whose WM_CLASS class is `wmClass` (an application's client window,
  // inside its frame under a window manager).
  std::vector<AgentWindow> windowsOfClass(const std::string& wmClass);
  // The first such window (wider than a stub) that `accept` takes, once there is one.
  std::optional<AgentWindow> waitForClient(const std::string& wmClass,
                                           const std::function<bool(const AgentWindow&)>& accept,
                                           std::chrono::milliseconds timeout = 30s);
  // The viewable top-level window of the agent's named `name`, once there is one.
  std::optional<AgentWindow> waitForWindow(const std::string& name, std::chrono::milliseconds timeout = 5s);
  // True once the agent shows no top-level window named `name`.
  bool waitUntilHidden(const std::string& name, std::chrono::milliseconds timeout = 5s);
  // The window that has the keyboard focus.
  unsigned long inputFocus();

  // A copy made by another client: xclip owns CLIPBOARD with `text`. Returns once xclip
  // serves it.
  void copy(const std::string& text);
  // The text on CLIPBOARD as another client (xclip) reads it; null when nobody offers text.
  std::optional<std::string> clipboard();
  // The targets the CLIPBOARD's owner offers, as another client asks for them (no content is
  // read).
  std::vector<std::string> clipboardTargets();
  // A selection made in another application: xclip owns PRIMARY with `text`, which a middle
  // click pastes. Returns once xclip serves it.
  void select(const std::string& text);

  // The whole screen as a PNG file.
  bool screenshot(const std::string& path);

 private:
  _XDisplay* connection();
  std::optional<std::string> selection(const std::string& name);
  void startWindowManager();
  bool startSessionBus();

  XServer server_;
  TempDir home_;
  std::map<std::string, std::string> env_;
  WindowManager wm_;
  std::string failure_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> windowManager_;
  std::unique_ptr<Process> target_;
  std::unique_ptr<Process> tray_;
  _XDisplay* display_ = nullptr;
  int copies_ = 0;
};

// Changes of a selection's owner as the X server reports them, on a connection of the test's
// own. It never asks for the content: a request for the text of what the agent put on the
// CLIPBOARD is an application's read, after which the agent gives the user's content back.
class SelectionWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit SelectionWatch(const std::string& display, const char* selection = "CLIPBOARD");
  ~SelectionWatch();
  SelectionWatch(const SelectionWatch&) = delete;
  SelectionWatch& operator=(const SelectionWatch&) = delete;

  bool ok() const { return display_ != nullptr; }
  // When each change so far was seen, in order.
  const std::vector<TimePoint>& changes();
  // Waits until more than `seen` changes have come; when the first of those was seen, or null.
  std::optional<TimePoint> waitForChange(size_t seen, std::chrono::milliseconds timeout);

 private:
  void drain();
  _XDisplay* display_ = nullptr;
  std::vector<TimePoint> changes_;
};

// A terminal emulator at the top left (xterm, or one of the programs kTerminals names), running
// a program that writes what it reads, raw, to a file: what the terminal was given (typed or
// pasted) is the file's content. `shown` is printed first, for the terminal to show.
class Terminal {
 public:
  // Returns once the window shows and the program reads; ok() is false when it does not.
  explicit Terminal(Desktop& desktop, const std::string& program = "xterm", const std::string& shown = {});
  bool ok() const { return window_.has_value(); }
  const AgentWindow& window() const { return *window_; }
  std::string received() const;

 private:
  std::string file_;
  std::unique_ptr<Process> process_;
  std::optional<AgentWindow> window_;
};
using Xterm = Terminal;

// What a screen reader sees of the agent, asked through AT-SPI on the desktop's accessibility
// bus (Desktop::startAccessibility) by tests/linux/atspi_probe.py.
class ScreenReader {
 public:
  // One object of a window, as the probe's "tree" prints it.
  struct Object {
    int depth = 0;
    std::string role;  // AT-SPI's name of it: "push button", "list item"...
    std::string name;
    std::set<std::string> states;  // "enabled", "showing"...
  };
  // One event the agent sent: its AT-SPI type ("object:property-change:accessible-name", a
  // state's ending in =1 or =0), and its source's role and name when it was heard.
  struct Event {
    std::string type, role, name;
  };

  explicit ScreenReader(const Desktop& desktop) : desktop_(desktop) {}
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // Why no screen reader's view can be had here (pyatspi is not installed), or empty.
  static std::string unavailable();

  // Every object of the agent's window named `window`, the window first; empty, with the
  // probe's message in problem(), when there is none.
  std::vector<Object> tree(const std::string& window);
  // Does the press action of the object named `name` in `window`, as a screen reader's user
  // clicks a button.
  bool press(const std::string& window, const std::string& name);
  const std::string& problem() const { return problem_; }

  // Listens from now on to what the agent says: names that change, objects that show or hide,
  // controls enabled or not. Returns once the probe listens.
  bool listen();
  // Waits for an event that `accept` takes, among those after the one the last wait matched;
  // null after `timeout`.
  std::optional<Event> waitFor(const std::function<bool(const Event&)>& accept, std::chrono::milliseconds timeout);
  // Every event heard so far.
  const std::vector<Event>& heard() const { return heard_; }

 private:
  std::vector<std::string> probe(const std::vector<std::string>& args);

  const Desktop& desktop_;
  std::string problem_;
  std::unique_ptr<Process> listener_;
  std::vector<Event> heard_;
  size_t cursor_ = 0;
};

// A point on the screen (root coordinates).
struct At {
  int x, y;
};

// The palette's captions as the agent shows them on Linux, row by row in board order.
std::vector<std::vector<std::string>> paletteCaptions();
// The centre of the palette key with this caption (as the agent shows it here, or as the core's
// board names it), as the core lays the palette out.
At keyCentre(const AgentWindow& palette, const std::string& title);
// The chooser: 420 points wide, 34 points a row plus 40 for the title, newest first.
inline constexpr int kChooserWidth = 420;
inline int chooserHeight(int rows) { return 34 * rows + 40; }
At chooserRowCentre(const AgentWindow& chooser, int row);
// Its ✕, 28 × 24 at 384 points from the left and 8 from the top.
At chooserCloseCentre(const AgentWindow& chooser);
// Middle button + left click at (x, y), with the user's mouse.
void chord(Desktop& desktop, int x, int y);
inline void click(Desktop& desktop, At at, int count = 1) { desktop.click(at.x, at.y, count); }

// The lines of an agent's standard error that are not the agent's own: those not starting with
// "murmurvane: ", not well-formed UTF-8 or holding a control character (C0, DEL, C1), and an
// unfinished last line. What a library writes there straight shows up here.
std::vector<std::string> strayErrorLines(const std::string& errorOutput);

// The lines x11_target prints for the modifier keys `modifiers`, pressed in this order, held
// around one press and release of `key`; `text` is what the key types, if anything.
std::vector<std::string> strokeLines(const std::vector<std::string>& modifiers, const std::string& key,
                                     const std::string& text = {});

// Text of many scripts, combining marks and emoji sequences: more distinct characters outside
// the keyboard layout than there are spare keycodes, so the bindings rotate while it is typed.
extern const std::string kMixedScriptText;

}  // namespace mv::x11test
