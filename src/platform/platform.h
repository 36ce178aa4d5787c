#pragma once

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/events.h"
#include "platform/locale.h"
#include "platform/main_queue.h"
#include "platform/pasteboard.h"
#include "platform/screens.h"
#include "platform/sounds.h"
#include "platform/speech.h"
#include "platform/status_bar.h"
#include "platform/system.h"
#include "platform/views.h"
#include "platform/words.h"

namespace mv {

// The one root a backend provides: it hands out each service the core uses. The core holds a
// reference for its whole life and reaches the outside world through nothing else.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual MainQueue& mainQueue() = 0;
  virtual Clock& clock() = 0;
  virtual Defaults& defaults() = 0;
  virtual LocaleService& locale() = 0;
  virtual EventTapService& eventTaps() = 0;
  virtual EventPoster& eventPoster() = 0;
  virtual Screens& screens() = 0;
  virtual Pasteboard& pasteboard() = 0;
  virtual SpeechService& speech() = 0;
  virtual AudioService& audio() = 0;
  virtual Sounds& sounds() = 0;
  virtual WindowSystem& windows() = 0;
  virtual StatusBar& statusBar() = 0;
  virtual Permissions& permissions() = 0;
  virtual LoginItems& loginItems() = 0;
  virtual Workspace& workspace() = 0;
  virtual Application& application() = 0;
  // The desktop's words; the program's own where a platform has none of its own.
  virtual const Words& words() {
    static const Words kProgramsOwn;
    return kProgramsOwn;
  }
};

}  // namespace mv
