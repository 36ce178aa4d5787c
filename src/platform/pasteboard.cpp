/*
 * Holds an item's data as type and data pairs searched front to back, and answers whole-clipboard
 * questions, total size and first match for a type, through each item's own lookup.
 */
#include "platform/pasteboard.h"

namespace mv {

std::vector<std::string> StoredPasteboardItem::types() const {
  std::vector<std::string> out;
  out.reserve(pairs_.size());
  for (const auto& [type, data] : pairs_) out.push_back(type);
  return out;
}

Bytes StoredPasteboardItem::dataForType(std::string_view type) const {
  for (const auto& [t, data] : pairs_) {
    if (t == type) return data;
  }
  return nullptr;
}

void StoredPasteboardItem::setData(Bytes data, std::string_view type) {
  // Null data doesn't erase: an earlier value for the type stays.
  if (!data) return;
  for (auto& [t, d] : pairs_) {
    if (t == type) {
      // Overwriting in place keeps the type's position in types().
      d = std::move(data);
      return;
    }
  }
  pairs_.emplace_back(std::string(type), std::move(data));
}

size_t clipBytes(const std::vector<PasteboardItemRef>& items) {
  size_t total = 0;
  for (const PasteboardItemRef& item : items) {
    if (!item) continue;
    for (const std::string& type : item->types()) {
      if (Bytes data = item->dataForType(type)) total += data->size();
    }
  }
  return total;
}

Bytes Pasteboard::dataForType(std::string_view type) {
  // Earlier items win; an absent list counts as empty and gives null.
  for (const PasteboardItemRef& item : items().value_or(std::vector<PasteboardItemRef>{})) {
    if (Bytes data = item->dataForType(type)) return data;
  }
  return nullptr;
}

}  // namespace mv
