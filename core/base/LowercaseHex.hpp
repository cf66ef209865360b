#pragma once

#include <string>
#include <string_view>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// Identifiers, tokens and hashes that signaling and presence derive are
// lower-case hexadecimal text: upper case is never written and never accepted.

// True when a byte of the text is outside "0"-"9" and "a"-"f"; false for "".
bool containsNonLowercaseHex(std::string_view text);
// Exactly 64 bytes, all lower-case hexadecimal.
bool isLowercaseSHA256Hex(std::string_view text);
// Exactly 32 bytes, all lower-case hexadecimal.
bool isLowercaseDeviceTag(std::string_view text);

// Two characters per byte, high nibble first.
std::string hexString(ByteView bytes);
// The same text, named for what it is given: a SHA-256 digest and an HMAC-SHA256 code.
inline std::string digestHexString(ByteView digest) {
  return hexString(digest);
}
inline std::string hmacHexString(ByteView code) {
  return hexString(code);
}

}  // namespace kestrune::core
