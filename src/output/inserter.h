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
  // A paste still waiting gives the user's content back now.
  ~Inserter();
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;

  // Types the text when the insert mode is exactly "type", when the focused application
  // pastes from no key of its own, when the pasteboard is not shared with the applications, or
  // when it does not hold the user's clip whole (holdsContent); pastes it otherwise.
  void insert(const std::string& text);
  // One key press and release with exactly these modifiers, from a fresh event source.
  static void postKey(EventPoster& poster, Key key, Modifiers modifiers);
  void postKey(Key key, Modifiers modifiers) { postKey(platform_.eventPoster(), key, modifiers); }

  static constexpr size_t kRunLength = 16;        // user-perceived characters per typed event
  static constexpr double kRunPause = 0.006;      // blocking pause after each run
  // Until the user's pasteboard comes back, where the platform cannot tell when the
  // application read the text.
  static constexpr double kRestoreDelay = 0.7;
  // Where it can: after the application's last read of the text, for a request of another type
  // that follows it...
  static constexpr double kReadGrace = 0.3;
  // ...and the longest the text waits for an application that never reads it (a busy one may
  // take seconds; one that took no paste key never asks). Reads go on past it for one grace at
  // most.
  static constexpr double kRestoreLimit = 5.0;
  static constexpr double kSuppression = 1.5;     // history ignores our writes this long

 private:
  // What a paste gives back, and the change count of the pasteboard it leaves until then.
  struct Restore {
    std::vector<PasteboardItemRef> saved;
    int64_t written = 0;
    int reads = 0;      // of the text, as the pasteboard reported them
    bool done = false;  // given back, or given up for newer content
  };

  void paste(const std::string& text);
  void type(const std::string& text);
  // Puts the saved content back unless someone wrote to the pasteboard since the paste.
  static void giveBack(Platform& platform, const std::weak_ptr<ClipboardHistory>& history, Restore& restore);
  void textRead(int64_t changeCount);

  Platform& platform_;
  Prefs prefs_;
  ClipboardHistory& history_;
  // The newest paste's restore while it waits; owned by the queued restore alone, so the saved
  // content is not kept a moment longer.
  std::weak_ptr<Restore> pending_;
};

}  // namespace mv
