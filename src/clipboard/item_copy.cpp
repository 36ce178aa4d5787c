/*
 * Reads the listed data of all items up front into stored items; one with nothing readable still
 * yields an empty copy, so the result matches the source in length and order.
 */
#include "clipboard/item_copy.h"

#include <memory>

namespace mv {

std::vector<PasteboardItemRef> copyItems(const std::vector<PasteboardItemRef>& items) {
  std::vector<PasteboardItemRef> copies;
  copies.reserve(items.size());
  for (const PasteboardItemRef& item : items) {
    auto copy = std::make_shared<StoredPasteboardItem>();
    for (const std::string& type : item->types()) {
      if (Bytes data = item->dataForType(type)) copy->setData(std::move(data), type);
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

}  // namespace mv
