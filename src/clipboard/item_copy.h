#pragma once

#include <vector>

#include "platform/pasteboard.h"

namespace mv {

// Copies pasteboard items into memory, so that they outlive the pasteboard content they were
// read from. Each copy keeps its source's types in order, less those whose data cannot be read.
// The copies share the data buffers (Bytes are immutable), so no byte is duplicated.
std::vector<PasteboardItemRef> copyItems(const std::vector<PasteboardItemRef>& items);

}  // namespace mv
