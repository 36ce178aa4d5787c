#pragma once

#include <memory>

#include "clipboard/clip_chooser.h"
#include "overlays/key_palette.h"
#include "platform/platform.h"
#include "settings/prefs.h"

namespace mv {

// The central object: owns the event tap and every long-lived component, runs the gesture
// filter and the recording control. Always owned by a shared_ptr (see create), so that queued
// work and callbacks can hold it weakly.
class Controller : public std::enable_shared_from_this<Controller> {
 public:
  static std::shared_ptr<Controller> create(Platform& platform);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Start-up sequence; called once, when launching has finished.
  void start();
  // Creates and installs the event tap. Called by start() or by the Accessibility retry.
  void installTap();

  // The gesture filter: sees every event the tap delivers, on the main thread. Returns `event`
  // to let it through unchanged, or null to swallow it; never alters an event.
  Event* handle(uint32_t type, Event* event);

  // Recording control entry points.
  void holdAction();
  void releaseAction();
  void cancelRecording();

  std::shared_ptr<EventTap> tap;
  KeyPalette palette;
  ClipChooser chooser;
  bool chordUsed = false;
  bool swallowLeftUp = false;
  bool pressing = false;
  bool recording = false;
  Point pressLocation;  // event coordinates
  WorkItemRef holdWork;

 private:
  explicit Controller(Platform& platform);

  Event* handleLeftDown(Event* event);
  Event* handleLeftUp(Event* event);
  Event* handleKeyDown(Event* event);
  Event* handleMiddleDown(Event* event);
  Event* handleMiddleUp(Event* event);
  void cancelHoldTimer();
  // Sets `recording` and tells the tap which keys the filter now acts on.
  void setRecording(bool on);
  void replayMiddleClick(Point location);

  Platform& platform_;
  Prefs prefs_;
};

// The tap's C-compatible callback. userInfo is the Controller, not owned by the tap; a null
// userInfo lets every event through.
Event* tapCallback(uint32_t type, Event* event, void* userInfo);

}  // namespace mv
