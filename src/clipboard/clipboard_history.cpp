/*
 * Keeps recent pasteboard contents as a list, newest first, and puts one back on request. poll()
 * turns a change into an entry; it is driven by the pasteboard's own change callback where there
 * is one, else by a repeating timer. Entries leave by age, count, total size or clear(). With the
 * callback, a one-shot timer re-armed after each of these changes handles expiry; without it, a
 * second repeating timer prunes. Nothing is recorded until start() has been called on an object
 * owned by a shared_ptr.
 */
#include "clipboard/clipboard_history.h"

#include <algorithm>

#include "clipboard/describe.h"
#include "clipboard/item_copy.h"
#include "output/inserter.h"

namespace mv {

std::shared_ptr<ClipboardHistory> ClipboardHistory::create(Platform& platform) {
  return std::shared_ptr<ClipboardHistory>(new ClipboardHistory(platform));
}

ClipboardHistory::ClipboardHistory(Platform& platform)
    : platform_(platform),
      prefs_(platform.defaults(), platform.locale()),
      lastCount_(platform.pasteboard().changeCount()) {}

std::vector<PasteboardItemRef> ClipboardHistory::copyItems(const std::vector<PasteboardItemRef>& items) {
  return mv::copyItems(items);
}

ClipboardHistory::~ClipboardHistory() {
  if (reported_) platform_.pasteboard().onChange = nullptr;
  if (expiry_) expiry_->invalidate();
}

void ClipboardHistory::start() {
  std::weak_ptr<ClipboardHistory> weak = weak_from_this();
  Pasteboard& pasteboard = platform_.pasteboard();
  if (pasteboard.reportsChanges()) {
    reported_ = true;
    pasteboard.onChange = [weak] {
      if (auto self = weak.lock()) self->poll();
    };
    return;
  }
  platform_.mainQueue().scheduleTimer(kPollInterval, true, [weak](Timer&) {
    if (auto self = weak.lock()) self->poll();
  });
  platform_.mainQueue().scheduleTimer(kPruneInterval, true, [weak](Timer&) {
    if (auto self = weak.lock()) self->prune();
  });
}

bool ClipboardHistory::carriesSkippedType() {
  auto types = platform_.pasteboard().types();
  if (!types) return false;
  return std::any_of(types->begin(), types->end(), [](const std::string& t) { return pasteboard_type::isKeepOutMark(t); });
}

void ClipboardHistory::poll() {
  Pasteboard& pasteboard = platform_.pasteboard();
  const int64_t count = pasteboard.changeCount();
  if (count == lastCount_) return;
  // Taken before the checks below, so a skipped change is skipped for good: switching the history
  // on later does not pick it up.
  lastCount_ = count;
  if (!prefs_.clipHistory() || !pasteboard.sharedWithApplications()) return;
  const TimePoint now = platform_.clock().now();
  if (now < suppressUntil) return;
  if (carriesSkippedType()) return;
  auto items = pasteboard.items();
  if (!items || items->empty()) return;

  std::vector<PasteboardItemRef> copies = copyItems(*items);
  const size_t bytes = clipBytes(copies);
  if (bytes > clip_limits::kMaxClipBytes) return;

  ClipDescription description = describe(pasteboard);
  // A clip copied again moves to the front with a new date: A, B, C becomes C, A, B. Must run
  // before the key is moved into the new entry.
  std::erase_if(entries, [&](const Entry& e) { return e.key.sameClip(description.key); });
  entries.insert(entries.begin(), Entry{std::move(copies), std::move(description.preview),
                                        std::move(description.key), now, bytes});
  if (entries.size() > maxEntries) entries.erase(entries.begin() + maxEntries, entries.end());
  keepWithinBytes();
  armExpiry();
}

// Cuts at the first entry that overflows the limit, dropping all older ones too. With a limit of
// 100, sizes 40, 50, 30, 5 keep 40 and 50, although the 5 would fit.
void ClipboardHistory::keepWithinBytes() {
  size_t total = 0;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (total + it->bytes > clip_limits::kMaxHistoryBytes) {
      entries.erase(it, entries.end());
      return;
    }
    total += it->bytes;
  }
}

void ClipboardHistory::prune() {
  const TimePoint cutoff = platform_.clock().now() - ttl;
  std::erase_if(entries, [cutoff](const Entry& e) { return e.date < cutoff; });
  armExpiry();
}

void ClipboardHistory::clear() {
  entries.clear();
  armExpiry();
}

void ClipboardHistory::armExpiry() {
  if (!reported_) return;
  if (expiry_) expiry_->invalidate();
  expiry_.reset();
  if (entries.empty()) return;
  const auto oldest = std::min_element(entries.begin(), entries.end(),
                                       [](const Entry& a, const Entry& b) { return a.date < b.date; });
  // prune() keeps an entry exactly `ttl` old, hence the extra kExpiryDelay. An entry 10 s short of
  // its limit gives 10 + kExpiryDelay; an overdue one just kExpiryDelay.
  const double delay = std::max(0.0, oldest->date + ttl - platform_.clock().now()) + kExpiryDelay;
  std::weak_ptr<ClipboardHistory> weak = weak_from_this();
  expiry_ = platform_.mainQueue().scheduleTimer(delay, false, [weak](Timer&) {
    if (auto self = weak.lock()) self->prune();
  });
}

void ClipboardHistory::paste(const Entry& entry) {
  std::vector<PasteboardItemRef> copies = copyItems(entry.items);
  const bool anyData = std::any_of(copies.begin(), copies.end(), [](const PasteboardItemRef& item) {
    return !item->types().empty();
  });
  // Checked before clearing, so an entry without data leaves the pasteboard untouched and sends no
  // keystroke.
  if (!anyData) return;
  Pasteboard& pasteboard = platform_.pasteboard();
  pasteboard.clearContents();
  pasteboard.writeObjects(copies);
  Inserter::postKey(platform_.eventPoster(), Key::kV, Modifier::kCommand);
}

}  // namespace mv
