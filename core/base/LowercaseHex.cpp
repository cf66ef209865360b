/*
 * Checks and writes lower-case hexadecimal text; the two fixed-length checks add a length test to
 * the shared character test.
 */
#include "core/base/LowercaseHex.hpp"

#include <algorithm>

namespace kestrune::core {

bool containsNonLowercaseHex(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')); });
}

bool isLowercaseSHA256Hex(std::string_view text) {
  return text.size() == 64 && !containsNonLowercaseHex(text);
}

bool isLowercaseDeviceTag(std::string_view text) {
  return text.size() == 32 && !containsNonLowercaseHex(text);
}

std::string hexString(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // The high nibble goes first: 0xA7 becomes "a7".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

}  // namespace kestrune::core
