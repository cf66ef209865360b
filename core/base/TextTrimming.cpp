/*
 * Trims UTF-8 text from both ends by decoding one scalar at a time and testing it against a fixed
 * set of white space. The front is read forwards; the back first has to find where its last scalar
 * starts. Both loops stop at the first scalar that is malformed or not white space.
 */
#include "core/base/TextTrimming.hpp"

#include <cstdint>
#include <optional>

namespace kestrune::core {

namespace {

bool isWhitespaceOrNewline(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct Scalar {
  char32_t value;
  std::size_t length;
};

// The scalar that starts at `offset`; none for a malformed sequence.
std::optional<Scalar> scalarAt(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<std::uint8_t>(text[offset]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return Scalar{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (offset + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[offset + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C2 A0 starts as 0x02 and becomes 0xA0, the no-break
    // space.
    value = (value << 6) | (next & 0x3F);
  }
  return Scalar{value, length};
}

// The start of the scalar that ends at `end`; none when the bytes there are malformed.
std::optional<std::size_t> scalarStartBefore(std::string_view text, std::size_t end) {
  // Steps back over continuation bytes, at most four bytes in all, the longest sequence accepted.
  // The scalar found must end exactly at `end`, so stray continuation bytes after a complete
  // scalar are refused.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  const auto scalar = scalarAt(text, start);
  if (!scalar || start + scalar->length != end) return std::nullopt;
  return start;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto scalar = scalarAt(text, begin);
    if (!scalar || !isWhitespaceOrNewline(scalar->value)) break;
    begin += scalar->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto start = scalarStartBefore(text, end);
    if (!start || *start < begin) break;
    const auto scalar = scalarAt(text, *start);
    // `scalar` has a value here, because scalarStartBefore returns a start only after decoding it.
    if (!isWhitespaceOrNewline(scalar->value)) break;
    end = *start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  // Text that is empty or all spaces has no first character to keep.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace kestrune::core
