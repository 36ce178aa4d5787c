#include <atomic>
#include <QApplication>
#include <QEvent>
#include <QPixmapCache>

#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#if MURMURVANE_HAVE_KERNEL_INPUT
#include "platform/evdev/evdev_tap.h"
#include "platform/evdev/helper_client.h"
#endif
#include "platform/qt/canberra_sounds.h"
#include "platform/linux/icu_locale.h"
#include "platform/linux/bus_probe.h"
#include "platform/linux/input_path.h"
#include "platform/linux/linux_coordinates.h"
#include "platform/linux/linux_words.h"
#include "platform/linux/quit_signals.h"
#include "platform/qt/no_speech.h"
#if MURMURVANE_HAVE_SPEECH
#include "platform/speech/pocketsphinx_recognizer.h"
#include "platform/speech/pulse_audio_engine.h"
#if MURMURVANE_HAVE_WHISPER
#include "platform/speech/speech_models.h"
#endif
#endif
#include "platform/qt/qt_clipboard.h"
#include "platform/qt/qt_defaults.h"
#include "platform/qt/qt_main_queue.h"
#include "platform/qt/qt_screens.h"
#include "platform/qt/qt_status_bar.h"
#include "platform/qt/qt_system.h"
#include "platform/qt/qt_views.h"
#include "platform/linux/stderr_lines.h"
#include "platform/linux/xwayland_pointer.h"
#include "platform/qt/fixed_places.h"
#include "platform/x11/x11_event_poster.h"
#include "platform/x11/x11_event_tap.h"
#include "platform/x11/x11_session.h"
#include "platform/qt/xdg_login_items.h"
#if MURMURVANE_HAVE_WAYLAND
#include "platform/wayland/foreign_toplevels.h"
#include "platform/wayland/layer_panel.h"
#include "platform/wayland/layout_key_poster.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_connection.h"
#include "platform/wayland/wayland_event_poster.h"
#include "platform/wayland/wayland_focus.h"
#include "platform/x11/x11_focus.h"
#include "platform/x11/x11_keys.h"
#endif
#if MURMURVANE_HAVE_DATA_CONTROL
#include "platform/wayland/data_control_pasteboard.h"
#endif
#include "platform/x11/xinput_permissions.h"

namespace mv::linux_platform {

namespace {

constexpr char kInstanceSelection[] = "_MURMURVANE_S0";
constexpr char kKernelAccessHint[] =
    "install the package, which brings murmurvane-input-helper, or start its socket with \"sudo systemctl enable "
    "--now murmurvane-input.socket\" (see the README or \"Input access help…\" in the menu)";

// How long the desktop's buses have to answer at start, each.
constexpr std::chrono::milliseconds kBusBudget{1500};
// How long a quit asked by a signal may take before the process ends without it: a quit that
// is not stuck takes 20 to 60 ms.
constexpr std::chrono::milliseconds kQuitGrace{120};

// The core counts on its tap seeing a press before any panel of the program does, as a tap
// upstream of every window would: a press outside the clipboard chooser hides it, and the
// press on "Paste…" that shows it must not be taken for one. Here the tap reads its own X
// connection and Qt another, in either order. So before Qt hands a press to one of the
// program's windows, the tap catches up with everything the server has sent it, which
// includes the raw event of that same press. The kernel's tap has read the press before the
// X server had it: what it read goes to the filter first.
class TapSeesPressesFirst final : public QObject {
 public:
  explicit TapSeesPressesFirst(std::function<void()> catchUp) : catchUp_(std::move(catchUp)) {}

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    const QEvent::Type type = event->type();
    // Once per press: at the window, before it reaches a widget.
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) && receiver->isWindowType()) {
      catchUp_();
    }
    return false;
  }

 private:
  std::function<void()> catchUp_;
};

class X11QtPlatform final : public LinuxPlatform {
 public:
  // `instanceWindow`: the owner of the session's instance selection, or 0.
  X11QtPlatform(std::unique_ptr<X11Session> session, Window instanceWindow, int& argc, char** argv)
      : session_(std::move(session)), app_(argc, argv), instanceWindow_(instanceWindow) {
    // The agent has no main window: hiding the last panel must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's pixmap cache ages its entries from a timer that runs for as long as it holds any,
    // waking the agent long after the tray icon or a panel was last drawn. What the agent
    // draws is small and seldom drawn again: it goes uncached.
    QPixmapCache::setCacheLimit(0);
    loop_ = createQtMainLoop();
    defaults_ = createQtDefaults(defaultSettingsPath());
    locale_ = createIcuLocale();
    screens_ = createQtScreens();
    openWayland();
    x11Poster_ = createX11EventPoster(*session_, *loop_,
                                      [this] { return pasteboard_ && desktop::offerTextAsPrimary(*pasteboard_); });
    makeWaylandKeys();
    std::function<void()> catchUp = [session = session_.get()] { session->catchUp(); };
    chooseInput(catchUp);
    choosePasteboard();
    makeSpeechServices();
    sounds_ = desktop::makeCanberraSounds();
    // A compositor focuses each XWayland window it manages, whatever the window asks.
    windows_ = desktop::makeQtWindowSystem(desktop::primaryScreenMapping(),
                                           waylandSession(&std::getenv) ? desktop::PanelWindows::kUnmanaged
                                                                        : desktop::PanelWindows::kManaged,
                                           panelSurfaces());
    statusBar_ = desktop::makeQtStatusBar();
    permissions_ = desktop::makeXInputPermissions();
    loginItems_ = desktop::makeXdgLoginItems();
    workspace_ = desktop::makeQtWorkspace();
    application_ = desktop::makeQtApplication();
    session_->attachToEventLoop();
    loop_->setBeforeEachJob([session = session_.get()] { session->dispatchPending(); });
    pressOrder_ = std::make_unique<TapSeesPressesFirst>(std::move(catchUp));
    app_.installEventFilter(pressOrder_.get());
    // SIGINT, SIGTERM and SIGHUP end the event loop as quit() does, so that grabs and keyboard
    // mapping changes are undone before the process goes.
    setQuitHandler([app = &app_](int) {
      QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
  }
  X11QtPlatform(const X11QtPlatform&) = delete;
  X11QtPlatform& operator=(const X11QtPlatform&) = delete;
  ~X11QtPlatform() override {
    setQuitHandler(nullptr);
    loop_->setBeforeEachJob(nullptr);
    app_.removeEventFilter(pressOrder_.get());
    if (instanceWindow_) XDestroyWindow(session_->display(), instanceWindow_);
  }

  MainQueue& mainQueue() override { return *loop_; }
  Clock& clock() override { return *loop_; }
  Defaults& defaults() override { return *defaults_; }
  LocaleService& locale() override { return *locale_; }
  EventTapService& eventTaps() override { return *taps_; }
  EventPoster& eventPoster() override { return kernelPoster_ ? *kernelPoster_ : keyPoster(); }
  Screens& screens() override { return *screens_; }
  Pasteboard& pasteboard() override { return *pasteboard_; }
  SpeechService& speech() override { return *speech_; }
  AudioService& audio() override { return *audio_; }
  Sounds& sounds() override { return *sounds_; }
  WindowSystem& windows() override { return *windows_; }
  StatusBar& statusBar() override { return *statusBar_; }
  Permissions& permissions() override { return *permissions_; }
  LoginItems& loginItems() override { return *loginItems_; }
  Workspace& workspace() override { return *workspace_; }
  Application& application() override { return *application_; }
  const Words& words() override { return desktop::linuxWords(); }

  int run() override { return QApplication::exec(); }
  void quit(int status) override { QCoreApplication::exit(status); }

 private:
  // The input path, said in one line: the X server's, or the kernel's devices for the pointer
  // and Esc, with key events through XTest or the compositor's virtual keyboard. When the
  // kernel's cannot be had, the line says why and what to do, and the X server's runs.
  void chooseInput(std::function<void()>& catchUp) {
    const InputPathChoice choice = chooseInputPath(defaults_->stringForKey("inputBackend"), &std::getenv);
    if (!choice.badSetting.empty()) {
      say("inputBackend=" + choice.badSetting + " is not auto, x11 or kernel; taking auto");
    }
    if (choice.path == InputPath::kKernel) {
      std::string error;
      if (openKernelInput(catchUp, error)) {
        say(describe(choice));
        return;
      }
      say("input: X11, since kernel input is not available (" + error + "): " + kKernelAccessHint);
    } else {
      say(describe(choice));
    }
    taps_ = createX11EventTapService(*session_, *loop_);
  }

  // On a Wayland session the clipboard of the native windows is the compositor's, reached
  // through its data-control global. Without one (GNOME), XWayland's CLIPBOARD is all there is,
  // which the compositor shares with native windows only while an X window has the focus:
  // dictations are typed and the history is off, said in one line.
  void choosePasteboard() {
    if (!waylandSession(&std::getenv)) {
      pasteboard_ = desktop::makeQtPasteboard();
      return;
    }
    std::string error = "this build has no Wayland clipboard: it needs libwayland-client";
#if MURMURVANE_HAVE_DATA_CONTROL
    if (wayland_) {
      pasteboard_ = wayland::openDataControlPasteboard(*wayland_, error);
      if (pasteboard_) return;
    } else {
      error = "there is no connection to the Wayland compositor";
    }
#endif
    say("clipboard: " + error + "; dictations are typed and the clipboard history is off");
    pasteboard_ = desktop::makeQtPasteboard(false);
  }

  // The compositor's own connection, on a Wayland session only: what XWayland cannot reach
  // goes through it. Without it the agent says why, once, and runs on XWayland alone.
  void openWayland() {
#if MURMURVANE_HAVE_WAYLAND
    if (!waylandSession(&std::getenv)) return;
    std::string error;
    wayland_ = WaylandConnection::open(error);
    if (!wayland_) say("Wayland: " + error + "; typing and the clipboard reach XWayland windows only");
#endif
  }

  // On a Wayland session keys go to the compositor: XTest reaches XWayland's windows only.
  // Through its virtual keyboard where it offers one; else through a kernel keyboard of the
  // agent's own, with the session's layout. The keys follow the focused application: the X
  // server knows XWayland's windows, and the compositor's window list, where it has one (sway
  // and other wlroots compositors), which window is activated, native ones too. Without the
  // list (GNOME, KDE) the X server's focus alone counts, and native windows get the ordinary
  // keys.
  void makeWaylandKeys() {
#if MURMURVANE_HAVE_WAYLAND
    if (!wayland_) return;
    std::string listError;
    toplevels_ = ForeignToplevels::create(*wayland_, listError);
    if (!toplevels_ && verbose()) say("focus: " + listError + "; native Wayland windows get the ordinary keys");
    X11Session* session = session_.get();
    focusPoster_ =
        createWaylandFocusPoster(*x11Poster_, toplevels_.get(), [session] { return focusedWindow(*session); });
    WaylandFocusPoster* focus = focusPoster_.get();
    auto focusedKeys = [focus] { return focus->focusedKeys(); };
    auto textToPrimary = [this] { return pasteboard_ && desktop::offerTextAsPrimary(*pasteboard_); };
    std::string error;
    if (auto keyboard = VirtualKeyboard::create(*wayland_, error)) {
      waylandPoster_ = createWaylandKeyPoster(std::move(keyboard), *focusPoster_, focusedKeys, textToPrimary);
      return;
    }
#if MURMURVANE_HAVE_KERNEL_INPUT
    std::string deviceError;
    HelperKeyboard typing = createHelperKeyboard(deviceError);
    auto key = std::move(typing.key);
    std::ifstream file("/etc/default/keyboard");
    std::stringstream keyboardFile;
    keyboardFile << file.rdbuf();
    const LayoutName name = sessionLayout(&std::getenv, keyboardFile.str());
    std::string layoutError;
    auto layout = key ? LayoutKeys::create(name, layoutError) : nullptr;
    if (layout) {
      say("typing: " + error + "; typing through a kernel keyboard of the agent's own, with the layout \"" +
          name.text() + "\"");
      WaylandConnection* wayland = wayland_.get();
      // The helper writes the keys first, then the compositor's round trip finds them read.
      auto sync = [wayland, flush = std::move(typing.flush)] {
        flush();
        wayland->sync();
      };
      waylandPoster_ = createLayoutKeyPoster(std::move(key), std::move(sync), std::move(layout),
                                             name, *focusPoster_, focusedKeys, textToPrimary);
      return;
    }
    error += key ? "; " + layoutError : "; no kernel keyboard either (" + deviceError + ")";
#endif
    say("typing: " + error + "; typed text and keys reach XWayland windows only");
#endif
  }

  // Where keys go: the compositor's virtual keyboard where there is one, XTest otherwise.
  // On a Wayland session the panels are the compositor's layer surfaces where it has a layer
  // shell, and override-redirect XWayland windows otherwise, or with panels=window.
  // Either way, on a Wayland session a panel shown while XWayland cannot know where the pointer
  // is goes to a fixed place.
  desktop::PanelSurfaces panelSurfaces() {
    if (!waylandSession(&std::getenv)) return {};
    // Asked as a panel shows: the kernel devices' motion since the last time tells a position
    // XWayland has kept while the pointer was over native windows.
    auto pointerKnown = [this, witness = std::make_shared<XWaylandPointer>()] {
      const PointerState now = session_->queryPointer();
      std::optional<uint64_t> motions;
      if (kernelMotions_) motions = kernelMotions_();
      return witness->known({now.x, now.y, now.overWindow, motions});
    };
#if MURMURVANE_HAVE_WAYLAND
    const std::optional<std::string> setting = defaults_->stringForKey("panels");
    const std::string choice = setting ? *setting : "auto";
    if (choice != "auto" && choice != "layer" && choice != "window") {
      say("panels=" + choice + " is not auto, layer or window; taking auto");
    }
    if (wayland_ && choice != "window") {
      std::string error;
      layerPanels_ = wayland::LayerPanels::create(*wayland_, pointerKnown, error);
      if (layerPanels_) return layerPanels_->surfaces();
      say("panels: " + error + "; they show as XWayland windows");
    }
#endif
    return desktop::placedWithoutThePointer(std::move(pointerKnown));
  }

  EventPoster& keyPoster() { return waylandPoster_ ? *waylandPoster_ : *x11Poster_; }

  bool openKernelInput(std::function<void()>& catchUp, std::string& error) {
#if MURMURVANE_HAVE_KERNEL_INPUT
    X11Session* session = session_.get();
    auto pointer = [session] {
      const PointerState now = session->queryPointer();
      return eventFromRoot(currentDesktopLayout(), now.x, now.y);
    };
    auto input = createKernelInput(*loop_, pointer, keyPoster(), error);
    if (!input) return false;
    taps_ = std::move(input->taps);
    kernelPoster_ = std::move(input->poster);
    kernelMotions_ = std::move(input->motions);
    catchUp = [session, kernel = std::move(input->catchUp)] {
      session->catchUp();
      kernel();
    };
    return true;
#else
    (void)catchUp;
    error = "this build has none: it needs libevdev and libudev";
    return false;
#endif
  }

  // Dictation's two services. The stored speech locale's model loads at once, in the
  // background, so the first hold does not wait for it. Without the speech libraries the
  // program still runs: no language is supported and a hold says so.
  void makeSpeechServices() {
#if MURMURVANE_HAVE_SPEECH
    PocketsphinxOptions options;
    LocaleService* locale = locale_.get();
    options.currentLocale = [locale] { return locale->currentIdentifier(); };
    if (auto stored = defaults_->stringForKey("localeID")) options.preload.push_back(*stored);
    // How long the model stays loaded without dictation; 0 keeps it to the end.
    if (auto idle = defaults_->doubleForKey("speechIdleSeconds"); idle && *idle >= 0 && *idle <= 7 * 86400)
      options.freeDecoderAfter = std::chrono::seconds(static_cast<long>(*idle));
#if MURMURVANE_HAVE_WHISPER
    SpeechModelsOptions models;
    models.pocketsphinx = std::move(options);
    if (auto folder = defaults_->stringForKey("speechModelFolder"); folder && !folder->empty()) models.userFolder = *folder;
    if (auto threads = defaults_->doubleForKey("speechThreads"); threads && *threads >= 0 && *threads <= 64)
      models.threads = static_cast<int>(*threads);
    speech_ = makeSpeechModels(std::move(models));
#else
    speech_ = makePocketsphinxSpeechService(std::move(options));
#endif
    audio_ = makePulseAudioService();
#else
    speech_ = desktop::makeNoSpeechService();
    audio_ = desktop::makeNoAudioService();
#endif
  }

  // Destroyed last to first: the services go before the loop, the loop (and the work still in
  // it) before the application, everything before the X connection.
  std::unique_ptr<X11Session> session_;
  QApplication app_;
  std::unique_ptr<QtMainLoop> loop_;
  std::unique_ptr<Defaults> defaults_;
  std::unique_ptr<LocaleService> locale_;
  std::unique_ptr<Screens> screens_;
#if MURMURVANE_HAVE_WAYLAND
  std::unique_ptr<WaylandConnection> wayland_;  // on a Wayland session; outlives what it serves
  std::function<uint64_t()> kernelMotions_;          // the kernel mice's motion frames, when they are read
  std::unique_ptr<wayland::LayerPanels> layerPanels_;  // where the compositor has a layer shell
#endif
  std::unique_ptr<EventTapService> taps_;
  std::unique_ptr<EventPoster> x11Poster_;     // keys without a virtual keyboard; the mouse without kernel input
#if MURMURVANE_HAVE_WAYLAND
  std::unique_ptr<ForeignToplevels> toplevels_;       // the compositor's windows, where it lists them
  std::unique_ptr<WaylandFocusPoster> focusPoster_;  // the focus questions, native windows too
#endif
  std::unique_ptr<EventPoster> waylandPoster_;  // keys through the compositor's virtual keyboard
  std::unique_ptr<EventPoster> kernelPoster_;  // the mouse through the virtual pointer
  std::unique_ptr<Pasteboard> pasteboard_;
  std::unique_ptr<SpeechService> speech_;
  std::unique_ptr<AudioService> audio_;
  std::unique_ptr<Sounds> sounds_;
  std::unique_ptr<WindowSystem> windows_;
  std::unique_ptr<StatusBar> statusBar_;
  std::unique_ptr<Permissions> permissions_;
  std::unique_ptr<LoginItems> loginItems_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<Application> application_;
  std::unique_ptr<TapSeesPressesFirst> pressOrder_;
  const Window instanceWindow_;
};

// Takes the session's instance selection for a window of its own; 0, with `error` set, when
// another agent holds it. Only the X connection exists yet, so a refused agent ends at once.
Window claimInstance(X11Session& session, std::string& error) {
  Display* display = session.display();
  const Atom selection = XInternAtom(display, kInstanceSelection, False);
  Window window = 0;
  // Checking and taking under a server grab: two agents starting at once cannot both win.
  XGrabServer(display);
  const Window owner = XGetSelectionOwner(display, selection);
  if (owner == None) {
    window = XCreateSimpleWindow(display, session.root(), -1, -1, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, selection, window, CurrentTime);
  }
  XUngrabServer(display);
  XSync(display, False);
  if (owner != None || XGetSelectionOwner(display, selection) != window) {
    if (window) XDestroyWindow(display, window);
    error = "Murmurvane is already running on this display";
    return 0;
  }
  return window;
}

}  // namespace

namespace {

// The X server is gone (killed, or the session ended under the agent). Nothing is left to
// release or restore: the grabs and the keymap went with the server. One line and out at once:
// exit() would run handlers and destructors that talk to the dead connection again, and Xlib
// and Qt would each report the loss in lines of their own.
[[noreturn]] void exitServerGone() {
  // Every connection of the process (the tap's deadline has one of its own) finds the server
  // gone: the first to notice says it and ends the process, the others wait for that.
  static std::atomic_flag noticed = ATOMIC_FLAG_INIT;
  if (noticed.test_and_set()) {
    while (true) ::pause();
  }
  static const char message[] = "murmurvane: the X server went away; exiting\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
  ::_exit(1);
}

int onXIOError(Display*) { exitServerGone(); }

// Qt's messages (qt.qpa.xcb's, QXcbClipboard's...) are the toolkit's: relayed only when the user
// asks for the libraries' messages, under its category's name when it has one. Qt's xcb
// connection notices the loss of the server first as often as Xlib's does; its warning ends the
// process the same way instead of being printed before Qt's own exit. A fatal message aborts
// right after the handler.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QLatin1String("The X11 connection broke"))) exitServerGone();
  const std::string category = context.category && std::strcmp(context.category, "default") != 0
                                   ? std::string(context.category) + ": "
                                   : std::string();
  relay("Qt", category + text.toStdString());
  if (type == QtFatalMsg) sayLibraryEndsAgent("the Qt toolkit");
}

}  // namespace

std::unique_ptr<LinuxPlatform> LinuxPlatform::create(int& argc, char** argv, std::string& error, Instance instance) {
  installQuitSignals(kQuitGrace);
  auto session = X11Session::open(error);
  if (!session) return nullptr;
  Window instanceWindow = 0;
  if (instance == Instance::kOnePerSession) {
    instanceWindow = claimInstance(*session, error);
    if (!instanceWindow) return nullptr;
  }
  // Before Qt (its accessibility bridge, its tray icon) or any other thread touches the buses.
  prepareDesktopBuses(&std::getenv, [](const char* name, const char* value) { ::setenv(name, value, 1); },
                      kBusBudget);
  XSetIOErrorHandler(&onXIOError);
  qInstallMessageHandler(&onQtMessage);
  // Qt must reach the same X server: never a Wayland compositor beside it.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return std::make_unique<X11QtPlatform>(std::move(session), instanceWindow, argc, argv);
}

}  // namespace mv::linux_platform
