#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::core {

// True when any Unicode scalar is at or below U+0020 or is U+007F; false for "".
// Bytes of multi-byte UTF-8 sequences are all above U+007F and never match.
bool containsSpaceOrControlCharacter(std::string_view text);

// The one check every server address (signaling, presence, health) passes
// before it is used or stored: encrypted transports to a plain host, and
// plain http/ws only to this machine and only when the caller allows it.
namespace ServerURLPolicy {

inline constexpr std::size_t maximumBytes = 512;

// Judges the text after trimming white space and line breaks at both ends.
bool isAcceptableServerURL(std::string_view text, bool allowLoopbackInsecure);

}  // namespace ServerURLPolicy

}  // namespace kestrune::core
