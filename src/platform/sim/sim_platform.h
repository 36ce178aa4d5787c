#pragma once

#include <ostream>

#include "platform/platform.h"
#include "platform/sim/sim_main_queue.h"
#include "platform/sim/sim_pasteboard.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/sim_speech.h"
#include "platform/sim/sim_system.h"
#include "platform/sim/sim_windows.h"
#include "platform/sim/trace.h"

namespace mv::sim {

// The deterministic platform: a faithful state machine of every service, on a virtual clock,
// printing what the outside world would see to `out`.
class SimPlatform final : public Platform {
 public:
  explicit SimPlatform(std::ostream& out);
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  MainQueue& mainQueue() override { return queue; }
  Clock& clock() override { return queue; }
  Defaults& defaults() override { return defaultsStore; }
  LocaleService& locale() override { return localeService; }
  EventTapService& eventTaps() override { return taps; }
  EventPoster& eventPoster() override { return poster; }
  Screens& screens() override { return screenList; }
  Pasteboard& pasteboard() override { return generalPasteboard; }
  SpeechService& speech() override { return speechService; }
  AudioService& audio() override { return audioService; }
  Sounds& sounds() override { return soundPlayer; }
  WindowSystem& windows() override { return windowSystem; }
  StatusBar& statusBar() override { return statusBarService; }
  Permissions& permissions() override { return permissionService; }
  LoginItems& loginItems() override { return loginItemService; }
  Workspace& workspace() override { return workspaceService; }
  Application& application() override { return app; }

  // Runs everything due up to `nanos`, delivering posted events after each job, then sets the
  // clock there.
  void advanceTo(int64_t nanos) { queue.runUntil(nanos); }
  // After a command: its posted events reach the tap, then the work it queued runs.
  void settle();
  // Called after every job and command, once its posted events have been delivered.
  void setAfterWork(std::function<void()> hook) { afterWork_ = std::move(hook); }

  Trace trace;
  SimMainQueue queue;
  SimDefaults defaultsStore;
  SimLocale localeService;
  SimScreens screenList;
  SimEventTaps taps;
  SimEventPoster poster;
  SimPasteboard generalPasteboard;
  SimSpeech speechService;
  SimAudio audioService;
  SimSounds soundPlayer;
  SimWindows windowSystem;
  SimStatusBar statusBarService;
  SimPermissions permissionService;
  SimLoginItems loginItemService;
  SimWorkspace workspaceService;
  SimApplication app;

 private:
  void afterJob();
  std::function<void()> afterWork_;
};

}  // namespace mv::sim
