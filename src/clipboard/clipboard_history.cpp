/*
 * Creates the history already owned by a shared_ptr, taking the pasteboard's present change count
 * as its starting point.
 */
#include "clipboard/clipboard_history.h"

#include "clipboard/item_copy.h"

namespace mv {

std::shared_ptr<ClipboardHistory> ClipboardHistory::create(Platform& platform) {
  return std::shared_ptr<ClipboardHistory>(new ClipboardHistory(platform));
}

ClipboardHistory::ClipboardHistory(Platform& platform)
    : platform_(platform),
      prefs_(platform.defaults(), platform.locale()),
      lastCount_(platform.pasteboard().changeCount()) {}

std::vector<PasteboardItemRef> ClipboardHistory::copyItems(const std::vector<PasteboardItemRef>& items) {
  // Unqualified, the name would find this member function and recurse.
  return mv::copyItems(items);
}

}  // namespace mv
