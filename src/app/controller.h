#pragma once

#include <memory>
#include <optional>
#include <string>

#include "clipboard/clip_chooser.h"
#include "clipboard/clipboard_history.h"
#include "input/gesture_machine.h"
#include "output/inserter.h"
#include "overlays/hud.h"
#include "overlays/key_palette.h"
#include "platform/platform.h"
#include "settings/prefs.h"
#include "speech/dictation.h"

namespace mv {

// The central object: owns the event tap and every long-lived component, runs the gesture
// filter, the recording control and the status menu. Always owned by a shared_ptr (see create),
// so that queued work and callbacks can hold it weakly.
class Controller : public std::enable_shared_from_this<Controller> {
 public:
  static std::shared_ptr<Controller> create(Platform& platform);
  // Disables the tap: it calls back with a plain pointer to this controller.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Start-up sequence; called once, when launching has finished.
  void start();
  // Creates and installs the event tap. Called by start() or by the Accessibility retry.
  void installTap();

  // The gesture filter: sees every event the tap delivers, on the main thread. Returns `event`
  // to let it through unchanged, or null to swallow it; never alters an event.
  Event* handle(EventKind kind, Event* event);

  // Recording control entry points.
  void releaseAction();
  void finishRecording(const std::string& text);
  void cancelRecording();

  // Sets the status item's image when there is a status item with a button.
  void setStatusIcon(const std::string& symbol);

  // Makes the status item on the first call, then attaches a newly built menu.
  void buildMenu();
  // Menu actions; those with a sender read its represented value.
  void toggleEnabled();
  void toggleClick();
  void toggleSpace();
  void toggleSounds();
  void toggleOnDevice();
  void toggleClipHistory();
  void clearClipHistory();
  void setDelay(const MenuItem& sender);
  void setMode(const MenuItem& sender);
  void setLocale(const MenuItem& sender);
  void setSpeechModel(const MenuItem& sender);
  void toggleLogin();
  void openAX();
  void showPalette();
  void quit();

  // The process-wide clipboard history, made before everything that uses it.
  std::shared_ptr<ClipboardHistory> clipboardHistory;
  Inserter inserter;

  std::shared_ptr<Dictation> dictation;
  std::shared_ptr<HUD> hud;
  KeyPalette palette;
  ClipChooser chooser;
  std::shared_ptr<StatusItem> statusItem;

  // The installed tap, or null.
  const EventTap* tap() const { return tap_.get(); }
  // The middle button's state, as the filter's rules read it.
  const GestureMachine& gestures() const { return gestures_; }
  bool recording() const { return gestures_.recording(); }

 private:
  explicit Controller(Platform& platform);

  void carryOut(const GestureMachine::Outcome& outcome);
  // In place of a taken press that the platform could not let through: a middle press posted
  // at `pressedAt`, then `thenKind` at `thenAt` (the release of a click, a drag's first motion).
  void postPressInstead(Point pressedAt, EventKind thenKind, Point thenAt);
  // The hold timer's body: the recording starts.
  void holdAction();
  // The model a recording waited for has loaded: the HUD says what it waits for now.
  void modelLoaded();
  // The recording's microphone went away: the HUD says so until the text goes in.
  void microphoneLost();
  // Sets `recording` and tells the tap which keys the filter now acts on.
  void setRecording(bool on);
  // A left click at `at` (event coordinates), to focus what lies there.
  void clickAt(Point at);
  // The palette's "Paste…" key: the chooser when there are two entries or more, else Command-V.
  void pasteFromPalette();
  void toggleSwitch(const char* key);
  std::shared_ptr<Menu> makeLanguageMenu();
  std::shared_ptr<Menu> makeSpeechModelMenu(const std::vector<SpeechModelChoice>& choices);
  // On the main thread: what the speech service tells of its models.
  void modelNotice(const std::optional<SpeechModelNotice>& notice);
  MenuItem actionItem(std::string title, void (Controller::*action)());
  MenuItem senderItem(std::string title, void (Controller::*action)(const MenuItem&), MenuItem::Value value);

  Platform& platform_;
  Prefs prefs_;
  std::shared_ptr<EventTap> tap_;
  GestureMachine gestures_{prefs_};
  WorkItemRef holdWork_;  // the pending hold timer
  std::optional<Point> focusClick_;  // a click to focus that waits for the recording's text
};

// The tap's C-compatible callback. userInfo is the Controller, not owned by the tap; a null
// userInfo lets every event through.
Event* tapCallback(EventKind kind, Event* event, void* userInfo);

}  // namespace mv
