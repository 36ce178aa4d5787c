#include "output/inserter.h"

#include "clipboard/clipboard_history.h"
#include "input/event_services.h"
#include "text/unicode.h"

namespace mv {

namespace {
constexpr uint16_t kKeyV = 9;
}  // namespace

Inserter::Inserter(Platform& platform, ClipboardHistory& history)
    : platform_(platform), prefs_(platform.defaults(), platform.locale()), history_(history) {}

void Inserter::insert(const std::string& text) {
  if (prefs_.insertMode() == "type") {
    type(text);
  } else {
    paste(text);
  }
}

void Inserter::type(const std::string& text) {
  EventPoster& poster = platform_.eventPoster();
  auto source = poster.createSource(EventSourceState::kHIDSystem);
  std::u16string units = text::toUtf16(text);
  for (std::u16string_view run : text::graphemeRuns(units, kRunLength)) {
    postKeyStroke(poster, source ? &*source : nullptr, 0, 0, std::u16string(run));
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
  } else {
    restore->saved = ClipboardHistory::copyItems(pasteboard.items().value_or(std::vector<PasteboardItemRef>{}));
  }
  history_.suppressUntil = platform_.clock().now() + kSuppression;
  pasteboard.clearContents();
  pasteboard.setString(text);
  restore->written = pasteboard.changeCount();
  postKey(kKeyV, event_flags::kCommand);
  pending_ = restore;
  platform_.mainQueue().postAfter(kRestoreDelay, [&pasteboard, restore = std::shared_ptr<const Restore>(restore)] {
    // Someone wrote to the pasteboard meanwhile: their content stays.
    if (pasteboard.changeCount() != restore->written) return;
    pasteboard.clearContents();
    if (!restore->saved.empty()) pasteboard.writeObjects(restore->saved);
  });
}

void Inserter::postKey(EventPoster& poster, uint16_t keycode, uint64_t flags) {
  postKeyStroke(poster, nullptr, keycode, flags);
}

}  // namespace mv
