#pragma once

// A test-only Platform: the Linux desktop services under test, with minimal stand-ins for the
// services the platform root provides (main queue and clock on Qt timers, in-memory defaults, a
// fixed locale, screens from Qt, no event tap, an event poster that records). Never shipped.
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "platform/linux/linux_words.h"
#include "platform/qt/qt_views.h"

namespace mv::uitest {

class RecordingPoster final : public EventPoster {
 public:
  std::optional<EventSource> createSource(SourceState state) override { return EventSource{state}; }
  std::optional<Event> createMouseEvent(const EventSource*, EventKind kind, Point location, Button button) override;
  std::optional<Event> createKeyboardEvent(const EventSource*, std::optional<Key> key, bool keyDown) override;
  std::optional<Event> createEvent() override { return Event{}; }
  // The post point is dropped: the entries show what was posted and in which order, not where it
  // was aimed.
  void post(PostPoint, const Event& event) override { posted.push_back(event); }

  // Nothing here empties the list, so a test that checks a single step clears it first or compares
  // from the previous size.
  std::vector<Event> posted;
};

class TestPlatform final : public Platform {
 public:
  TestPlatform();
  ~TestPlatform() override;
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  MainQueue& mainQueue() override { return *queue_; }
  Clock& clock() override { return *clock_; }
  Defaults& defaults() override { return *defaults_; }
  LocaleService& locale() override { return *locale_; }
  EventTapService& eventTaps() override { return *taps_; }
  EventPoster& eventPoster() override { return poster; }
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

  // Declared before the services, so constructed before them and destroyed after them: a service
  // may hold a reference to the poster or the mapping for its whole life.
  RecordingPoster poster;
  desktop::ScreenMapping mapping;

  // Another speech service in place of the one that recognizes nothing.
  void setSpeech(std::unique_ptr<SpeechService> speech) { speech_ = std::move(speech); }

 private:
  // Left to themselves, members are destroyed in reverse order, application_ first and queue_
  // last, so reordering these lines changes which services still exist while another is torn down.
  std::unique_ptr<MainQueue> queue_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Defaults> defaults_;
  std::unique_ptr<LocaleService> locale_;
  std::unique_ptr<EventTapService> taps_;
  std::unique_ptr<Screens> screens_;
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
};

}  // namespace mv::uitest
