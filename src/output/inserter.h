#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "settings/prefs.h"

namespace mv {

class ClipboardHistory;

// Puts text and single key strokes into the focused application by posting synthetic events,
// every one carrying the program's marker. Stateless apart from its references; main thread.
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
  void paste(const std::string& text);
  void type(const std::string& text);

  Platform& platform_;
  Prefs prefs_;
  ClipboardHistory& history_;
};

}  // namespace mv
