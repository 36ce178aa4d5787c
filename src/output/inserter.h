#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "settings/prefs.h"

namespace mv {

class ClipboardHistory;

// Puts text and single key strokes into the focused application by posting synthetic events,
// every one carrying the program's marker. Main thread only.
class Inserter {
 public:
  Inserter(Platform& platform, ClipboardHistory& history);

  // Types the text when the insert mode is exactly "type"; pastes it otherwise.
  void insert(const std::string& text);
  // One key press and release with exactly these flags, from a fresh event source.
  static void postKey(EventPoster& poster, uint16_t keycode, uint64_t flags);
  void postKey(uint16_t keycode, uint64_t flags) { postKey(platform_.eventPoster(), keycode, flags); }

  static constexpr size_t kRunLength = 16;        // user-perceived characters per typed event
  static constexpr double kRunPause = 0.006;      // blocking pause after each run
  static constexpr double kRestoreDelay = 0.7;    // until the user's pasteboard comes back
  static constexpr double kSuppression = 1.5;     // history ignores our writes this long

 private:
  // What a paste gives back, and the change count of the pasteboard it leaves until then.
  struct Restore {
    std::vector<PasteboardItemRef> saved;
    int64_t written = 0;
  };

  void paste(const std::string& text);
  void type(const std::string& text);

  Platform& platform_;
  Prefs prefs_;
  ClipboardHistory& history_;
  // The newest paste's restore while it waits; owned by the queued restore alone, so the saved
  // content is not kept a moment longer.
  std::weak_ptr<const Restore> pending_;
};

}  // namespace mv
