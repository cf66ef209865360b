#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Splits UTF-8 text into runs of UTF-16 code units for typing, breaking only
// between user-perceived characters so that a combined letter or an emoji
// sequence is never torn apart. None when the text is not valid UTF-8, holds
// more than maxTotalUnits code units, or one character alone exceeds maxChunkUnits.
std::optional<std::vector<std::u16string>> chunkTextForTyping(std::string_view utf8,
                                                              std::size_t maxTotalUnits,
                                                              std::size_t maxChunkUnits);

}  // namespace kestrune
