#pragma once

#include <string_view>

namespace kestrune::core {

// Drops Unicode white space and line breaks (categories Zs, Zl, Zp, the C0
// controls U+0009 to U+000D and U+0085) from both ends of UTF-8 text, the set
// the companion's platform trims scanned and configured texts with. Invalid
// UTF-8 at an end is left in place for the caller's own checks to refuse.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Drops only U+0020 from both ends; every other white space stays.
std::string_view trimSpaces(std::string_view text);

}  // namespace kestrune::core
