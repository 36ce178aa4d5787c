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
  std::vector<PasteboardItemRef> saved = ClipboardHistory::copyItems(pasteboard.items().value_or(std::vector<PasteboardItemRef>{}));
  history_.suppressUntil = platform_.clock().now() + kSuppression;
  pasteboard.clearContents();
  pasteboard.setString(text);
  const int64_t written = pasteboard.changeCount();
  postKey(kKeyV, event_flags::kCommand);
  platform_.mainQueue().postAfter(kRestoreDelay, [&pasteboard, written, saved = std::move(saved)] {
    // Someone wrote to the pasteboard meanwhile: their content stays.
    if (pasteboard.changeCount() != written) return;
    pasteboard.clearContents();
    if (!saved.empty()) pasteboard.writeObjects(saved);
  });
}

void Inserter::postKey(EventPoster& poster, uint16_t keycode, uint64_t flags) {
  postKeyStroke(poster, nullptr, keycode, flags);
}

}  // namespace mv
