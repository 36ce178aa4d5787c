#pragma once

#include <string>
#include <vector>

#include "platform/pasteboard.h"
#include "platform/sim/scenario_parser.h"

namespace mv::sim {

// Pasteboard items as scenarios write them and traces print them. An item is a list of
// TYPE=VALUE pairs separated by spaces, items are separated by a bare `|`:
//
//   string="Hello" "org.nspasteboard.ConcealedType"="" | file-url="/a/y z.png"
//
// TYPE is `string` (plain text), `png`, `tiff`, `file-url`, or any other type identifier quoted.
// VALUE is the data, quoted.

// The items in that form, in order. An item with no readable data prints as (empty) and an
// empty list as (none); neither can be read back.
std::string formatPasteboardItems(const std::vector<PasteboardItemRef>& items);

// Reads the rest of the arguments as one or more items. Throws ScenarioError for a malformed
// pair, an unknown type name, a type given twice in one item, or an item with no pairs.
std::vector<StoredPasteboardItem> parsePasteboardItems(ArgReader& args);

}  // namespace mv::sim
