#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/describe.h"
#include "platform/platform.h"
#include "settings/prefs.h"

namespace mv {

// What the user copied, newest first: at most 15 distinct contents, each forgotten after 30
// minutes, none larger than clip_limits::kMaxClipBytes (a larger copy is left out) and all of
// them together no larger than clip_limits::kMaxHistoryBytes (the oldest go first). One
// instance for the life of the process, used on the main thread only.
//
// Where the pasteboard reports its changes, the history records a copy when told of it and
// forgets an entry from a timer set for the oldest entry's expiry: idle, it never wakes. Where
// it does not, the history polls the change count every 0.4 s and prunes every 20 s.
class ClipboardHistory : public std::enable_shared_from_this<ClipboardHistory> {
 public:
  struct Entry {
    std::vector<PasteboardItemRef> items;  // copies of the pasteboard's items when recorded
    std::string preview;                   // one line for the chooser
    ClipKey key;                           // a text clip's shares the text of `items`
    TimePoint date = 0;                    // when recorded
    size_t bytes = 0;                      // clipBytes(items)
  };

  static constexpr double ttl = 1800;
  static constexpr size_t maxEntries = 15;
  static constexpr double kPollInterval = 0.4;
  static constexpr double kPruneInterval = 20;
  // How long after an entry is ttl old its expiry timer fires: an entry exactly ttl old stays.
  static constexpr double kExpiryDelay = 0.001;

  static std::shared_ptr<ClipboardHistory> create(Platform& platform);
  ~ClipboardHistory();
  ClipboardHistory(const ClipboardHistory&) = delete;
  ClipboardHistory& operator=(const ClipboardHistory&) = delete;

  // Independent copies of `items`, in order: every readable type of every item. The bytes are
  // immutable and shared, so a copy never duplicates them.
  static std::vector<PasteboardItemRef> copyItems(const std::vector<PasteboardItemRef>& items);

  // Listens to the pasteboard's reports, or starts the poll and prune timers, whatever the
  // setting says: poll() consults it.
  void start();
  // Drops entries older than ttl; one exactly ttl old stays. Sets the expiry timer, if the
  // history runs one, for the oldest entry left.
  void prune();
  void clear();
  // Puts fresh copies of the entry on the pasteboard and posts Command-V at once. The change is
  // recorded like any copy, by the next poll or report. An entry whose data is gone (none of
  // its types can be read) leaves the pasteboard as it is and posts nothing.
  void paste(const Entry& entry);
  // Records the pasteboard's content if it changed since the last poll and qualifies. A change
  // that does not qualify is consumed and never recorded later. Called by the poll timer, or
  // for each report of a change.
  void poll();

  std::vector<Entry> entries;
  // While the clock is earlier than this, pasteboard changes are consumed without being
  // recorded: the program's own writes stay out of the history.
  TimePoint suppressUntil = -std::numeric_limits<double>::infinity();

 private:
  explicit ClipboardHistory(Platform& platform);
  bool carriesSkippedType();
  // Sets the expiry timer for the oldest entry's expiry, or stops it when there is none.
  void armExpiry();
  // Drops the oldest entries until the rest hold no more than kMaxHistoryBytes.
  void keepWithinBytes();

  Platform& platform_;
  Prefs prefs_;
  int64_t lastCount_;
  bool reported_ = false;  // the pasteboard reports changes: no poll, an expiry timer
  TimerRef expiry_;
};

}  // namespace mv
