#pragma once

#include <string>
#include <string_view>

namespace kestrune::core {

// Text helpers for names that arrive from devices (trimming is in
// TextTrimming.hpp). Device texts are UTF-8 from an untrusted peer, so every
// helper copes with bytes that are not UTF-8.

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isWellFormedUtf8(std::string_view text);

// True when any scalar is a control (general categories Cc and Cf) or a newline
// (U+000A to U+000D, U+0085, U+2028, U+2029). Format controls are included
// because they let a name reorder or hide what the owner sees.
bool containsControlOrNewline(std::string_view text);

// The text as UTF-8, every byte that is not part of a well-formed sequence
// replaced by U+FFFD: names read from the system (machine information, the
// kernel's host name) are bytes in no promised encoding.
std::string lossyUtf8(std::string_view bytes);

// The longest start of `text` of at most `maxBytes` bytes that ends on a
// character boundary; well-formed text stays well-formed.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Lower case for comparing names: ASCII, Latin, Greek, Cyrillic, Armenian and
// full-width Latin letters; other scripts are caseless here and stay as they are.
// Malformed bytes are copied unchanged.
std::string lowercased(std::string_view text);

// Equal after lowercased().
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kestrune::core
