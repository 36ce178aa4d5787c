#include "output/inserter.h"

#include <algorithm>

#include "clipboard/clipboard_history.h"
#include "input/event_services.h"
#include "text/unicode.h"

namespace mv {

Inserter::Inserter(Platform& platform, ClipboardHistory& history)
    : platform_(platform), prefs_(platform.defaults(), platform.locale()), history_(history) {
  Pasteboard& pasteboard = platform_.pasteboard();
  if (pasteboard.reportsReads()) pasteboard.onTextRead = [this](int64_t changeCount) { textRead(changeCount); };
}

Inserter::~Inserter() {
  Pasteboard& pasteboard = platform_.pasteboard();
  pasteboard.onTextRead = nullptr;
  if (auto restore = pending_.lock()) giveBack(platform_, history_.weak_from_this(), *restore);
}

void Inserter::insert(const std::string& text) {
  // A user's clip the pasteboard does not hold whole could not be given back after a paste.
  Pasteboard& pasteboard = platform_.pasteboard();
  if (prefs_.insertMode() == "type" || platform_.eventPoster().prefersTypedText() ||
      !pasteboard.sharedWithApplications() || !pasteboard.holdsContent()) {
    type(text);
  } else {
    paste(text);
  }
}

void Inserter::type(const std::string& text) {
  EventPoster& poster = platform_.eventPoster();
  auto source = poster.createSource(SourceState::kDevices);
  std::u16string units = text::toUtf16(text);
  for (std::u16string_view run : text::graphemeRuns(units, kRunLength)) {
    postKeyStroke(poster, source ? &*source : nullptr, std::nullopt, {}, std::u16string(run));
    platform_.clock().sleep(kRunPause);
  }
}

void Inserter::paste(const std::string& text) {
  Pasteboard& pasteboard = platform_.pasteboard();
  auto restore = std::make_shared<Restore>();
  // While an earlier paste still waits to give the user's content back, the pasteboard holds that
  // paste's text: what must come back is what the earlier paste saved.
  auto earlier = pending_.lock();
  if (earlier && pasteboard.changeCount() == earlier->written) {
    restore->saved = earlier->saved;
    earlier->done = true;
  } else {
    restore->saved = ClipboardHistory::copyItems(pasteboard.items().value_or(std::vector<PasteboardItemRef>{}));
  }
  history_.suppressUntil = platform_.clock().now() + kSuppression;
  pasteboard.clearContents();
  pasteboard.keepFromHistories();
  pasteboard.setString(text);
  restore->written = pasteboard.changeCount();
  postKey(Key::kV, Modifier::kCommand);
  pending_ = restore;
  // The queued steps alone own the restore, so the saved content is not kept a moment longer.
  if (!pasteboard.reportsReads()) {
    platform_.mainQueue().postAfter(kRestoreDelay, [&platform = platform_, history = history_.weak_from_this(), restore] {
      giveBack(platform, history, *restore);
    });
    return;
  }
  platform_.mainQueue().postAfter(kRestoreLimit, [&platform = platform_, history = history_.weak_from_this(), restore] {
    if (restore->reads == 0) {
      giveBack(platform, history, *restore);
      return;
    }
    // Read, and maybe still being read: one that reads on and on (a clipboard manager polling)
    // gets one grace more, then the user's content comes back all the same.
    platform.mainQueue().postAfter(kReadGrace, [&platform, history, restore] { giveBack(platform, history, *restore); });
  });
}

void Inserter::textRead(int64_t changeCount) {
  auto restore = pending_.lock();
  if (!restore || restore->done || changeCount != restore->written) return;
  const int reads = ++restore->reads;
  platform_.mainQueue().postAfter(kReadGrace, [&platform = platform_, history = history_.weak_from_this(), restore, reads] {
    if (restore->reads == reads) giveBack(platform, history, *restore);
  });
}

void Inserter::giveBack(Platform& platform, const std::weak_ptr<ClipboardHistory>& history, Restore& restore) {
  if (restore.done) return;
  restore.done = true;
  std::vector<PasteboardItemRef> saved = std::move(restore.saved);
  restore.saved.clear();
  Pasteboard& pasteboard = platform.pasteboard();
  // Someone wrote to the pasteboard meanwhile: their content stays.
  if (pasteboard.changeCount() != restore.written) return;
  // The history's next poll must still take this write for the program's own, however late
  // it comes.
  if (auto h = history.lock()) {
    h->suppressUntil = std::max(h->suppressUntil, platform.clock().now() + (kSuppression - kRestoreDelay));
  }
  pasteboard.clearContents();
  if (saved.empty()) return;
  pasteboard.keepFromHistories();
  pasteboard.writeObjects(saved);
}

void Inserter::postKey(EventPoster& poster, Key key, Modifiers modifiers) {
  postKeyStroke(poster, nullptr, key, modifiers);
}

}  // namespace mv
