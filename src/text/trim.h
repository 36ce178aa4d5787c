#pragma once

#include <string>
#include <string_view>

namespace mv::text {

// `utf8` without the white space and newline characters (isWhitespaceOrNewline) at either end.
std::string trimWhitespaceAndNewlines(std::string_view utf8);

}  // namespace mv::text
