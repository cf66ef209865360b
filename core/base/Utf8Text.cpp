/*
 * Turns UTF-8 bytes into Unicode scalars and back, and keeps going when the bytes are malformed.
 * The well-formedness check, the control check and the lower-casing all step through the text with
 * decodeAt, moving on by the length it reports, so they agree on what counts as malformed.
 * lossyUtf8 and utf8Prefix look at the bytes directly instead: the first has to know how much of a
 * broken sequence to swallow, the second only where a sequence may be cut. No state is kept
 * between calls.
 */
#include "core/base/Utf8Text.hpp"

#include <cstdint>
#include <vector>

namespace kestrune::core {

namespace {

struct Scalar {
  // The defaults are the malformed result that decodeAt returns as `{}`. The length must not be 0,
  // or the loops that add it to their offset would never end.
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the scalar that starts at `offset`; a malformed sequence yields one
// invalid byte so that the caller moves on by exactly one.
Scalar decodeAt(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
  // Read without a bounds check, so the offset must lie below text.size().
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest scalar that needs this many bytes. C0 80 decodes to 0, which is below 0x80, and
  // so is refused as overlong.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  // Has to precede the loop, which reads up to the sequence's last byte.
  if (offset + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length, true};
}

std::vector<Scalar> decodeAll(std::string_view text) {
  std::vector<Scalar> scalars;
  for (std::size_t offset = 0; offset < text.size();) {
    scalars.push_back(decodeAt(text, offset));
    offset += scalars.back().length;
  }
  return scalars;
}

bool isNewline(char32_t c) {
  // isControl already covers U+000A to U+000D and U+0085; only U+2028 and U+2029 lie outside its
  // ranges.
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// General categories Cc and Cf.
bool isControl(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range ranges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& range : ranges)
    if (c >= range.first && c <= range.last) return true;
  return false;
}

// Lower-case pairs laid out as alternating capital/small scalars.
bool inAlternatingBlock(char32_t c, char32_t first, char32_t last, bool capitalsAreEven) {
  return c >= first && c <= last && ((c % 2 == 0) == capitalsAreEven);
}

char32_t lowerScalar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  // U+00D7 is the multiplication sign, which sits among the capitals and has no small form.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // The parity of capitals changes between these blocks: U+0100 is a capital on an even value,
  // U+0139 one on an odd value. U+0130 is in none of them because lowercased() deals with it
  // before calling.
  if (inAlternatingBlock(c, 0x0100, 0x012F, true) || inAlternatingBlock(c, 0x0132, 0x0137, true) ||
      inAlternatingBlock(c, 0x0139, 0x0148, false) || inAlternatingBlock(c, 0x014A, 0x0177, true) ||
      inAlternatingBlock(c, 0x0179, 0x017E, false))
    return c + 1;
  if (c == 0x0178) return 0x00FF;
  if (c == 0x0386) return 0x03AC;
  if (c >= 0x0388 && c <= 0x038A) return c + 0x25;
  if (c == 0x038C) return 0x03CC;
  if (c == 0x038E || c == 0x038F) return c + 0x3F;
  // Split around U+03A2, which is unassigned.
  if ((c >= 0x0391 && c <= 0x03A1) || (c >= 0x03A3 && c <= 0x03AB)) return c + 0x20;
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if (inAlternatingBlock(c, 0x0460, 0x0481, true) || inAlternatingBlock(c, 0x048A, 0x04BF, true) ||
      inAlternatingBlock(c, 0x04C1, 0x04CE, false) || inAlternatingBlock(c, 0x04D0, 0x052F, true))
    return c + 1;
  if (c == 0x04C0) return 0x04CF;
  if (c >= 0x0531 && c <= 0x0556) return c + 0x30;
  if (inAlternatingBlock(c, 0x1E00, 0x1E95, true) || inAlternatingBlock(c, 0x1EA0, 0x1EFF, true))
    return c + 1;
  if (c == 0x1E9E) return 0x00DF;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// Expects a valid scalar and checks nothing; lowercased() passes only values that came through
// decodeAt. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const auto scalar = decodeAt(text, offset);
    if (!scalar.valid) return false;
    offset += scalar.length;
  }
  return true;
}

bool containsControlOrNewline(std::string_view text) {
  // Malformed bytes are passed over, so a lone byte 0x85 does not count as U+0085. A caller that
  // must refuse those too needs isWellFormedUtf8 as well.
  for (const auto& scalar : decodeAll(text))
    if (scalar.valid && (isControl(scalar.value) || isNewline(scalar.value))) return true;
  return false;
}

std::string lowercased(std::string_view text) {
  std::string out;
  // Only a starting size: U+0130 grows from two bytes to three, U+1E9E shrinks from three to two.
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const auto scalar = decodeAt(text, offset);
    if (!scalar.valid) {
      // Keeping the raw byte means two names that differ only in their broken bytes still compare
      // as different.
      out.push_back(text[offset]);
    } else if (scalar.value == 0x0130) {
      // Capital I with dot above keeps its dot as a combining mark.
      out += "i\xCC\x87";
    } else {
      appendUtf8(out, lowerScalar(scalar.value));
    }
    offset += scalar.length;
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Nothing is normalised: a precomposed letter and the same letter written with a combining mark
  // are not equal.
  return lowercased(a) == lowercased(b);
}

std::string lossyUtf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Bounds for the second byte only. Narrowing them after E0 and F0 shuts out overlong forms,
    // after ED surrogates, and after F4 values above U+10FFFF, so the scalar itself need not be
    // computed.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // The byte cannot start a sequence: 0x80 to 0xC1, or 0xF5 and above.
    if (length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The longest valid prefix of a broken sequence becomes one replacement.
    std::size_t taken = 1;
    bool complete = true;
    for (; taken < length; ++taken) {
      if (i + taken >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (next < lo || next > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += replacement;
      // The byte that did not fit is not consumed but examined again as a possible lead: E2 82 41
      // gives one U+FFFD and then "A". As taken is at least 1, the loop always advances.
      i += taken;
    }
  }
  return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is in range because the text is longer than maxBytes here. With C3 A9 and a limit of
  // 1, text[1] is a continuation byte, so the cut moves back to 0 and the result is empty.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace kestrune::core
