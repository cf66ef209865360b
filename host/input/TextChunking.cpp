/*
 * Splits typed text into short UTF-16 runs in three passes. The bytes are decoded strictly into
 * code points, the code points are grouped into user-perceived characters by simplified joining
 * rules, and the characters are packed in order into chunks. A failure in any pass refuses the
 * whole text, so a caller never gets part of it.
 */
#include "host/input/TextChunking.hpp"

namespace kestrune {

namespace {

std::optional<std::vector<char32_t>> decodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // Makes the reads of the continuation bytes below stay inside the text when a sequence is cut
    // off at its end.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool inRange(char32_t cp, char32_t low, char32_t high) {
  return cp >= low && cp <= high;
}

// Code points that never start a character of their own: combining marks,
// variation selectors, emoji modifiers, tag characters and the joiner.
bool isExtender(char32_t cp) {
  return inRange(cp, 0x0300, 0x036F) || inRange(cp, 0x0483, 0x0489) || inRange(cp, 0x0591, 0x05BD) ||
         inRange(cp, 0x0610, 0x061A) || inRange(cp, 0x064B, 0x065F) || inRange(cp, 0x0900, 0x0903) ||
         inRange(cp, 0x093A, 0x094F) || inRange(cp, 0x0E31, 0x0E31) || inRange(cp, 0x0E34, 0x0E3A) ||
         inRange(cp, 0x0E47, 0x0E4E) || inRange(cp, 0x1AB0, 0x1AFF) || inRange(cp, 0x1DC0, 0x1DFF) ||
         inRange(cp, 0x200C, 0x200D) || inRange(cp, 0x20D0, 0x20FF) || inRange(cp, 0x302A, 0x302F) ||
         inRange(cp, 0x3099, 0x309A) || inRange(cp, 0xFE00, 0xFE0F) || inRange(cp, 0xFE20, 0xFE2F) ||
         inRange(cp, 0x1F3FB, 0x1F3FF) || inRange(cp, 0xE0020, 0xE007F) || inRange(cp, 0xE0100, 0xE01EF);
}

bool isRegionalIndicator(char32_t cp) {
  return inRange(cp, 0x1F1E6, 0x1F1FF);
}

enum class Jamo { none, leading, vowel, trailing, syllableLV, syllableLVT };

Jamo jamoKind(char32_t cp) {
  if (inRange(cp, 0x1100, 0x115F) || inRange(cp, 0xA960, 0xA97C)) return Jamo::leading;
  if (inRange(cp, 0x1160, 0x11A7) || inRange(cp, 0xD7B0, 0xD7C6)) return Jamo::vowel;
  if (inRange(cp, 0x11A8, 0x11FF) || inRange(cp, 0xD7CB, 0xD7FB)) return Jamo::trailing;
  // Each leading and vowel pair owns 28 consecutive syllables, the first without a trailing
  // consonant. U+AC00 is thus LV and can still take one, while U+AC01 is LVT.
  if (inRange(cp, 0xAC00, 0xD7A3)) return (cp - 0xAC00) % 28 == 0 ? Jamo::syllableLV : Jamo::syllableLVT;
  return Jamo::none;
}

// Whether a Hangul syllable continues across this boundary (conjoining jamo rules).
bool jamoJoins(Jamo before, Jamo after) {
  switch (before) {
    case Jamo::leading:
      return after == Jamo::leading || after == Jamo::vowel || after == Jamo::syllableLV ||
             after == Jamo::syllableLVT;
    case Jamo::vowel:
    case Jamo::syllableLV:
      return after == Jamo::vowel || after == Jamo::trailing;
    case Jamo::trailing:
    case Jamo::syllableLVT:
      return after == Jamo::trailing;
    case Jamo::none:
      return false;
  }
  return false;
}

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
    const char32_t v = cp - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

}  // namespace

std::optional<std::vector<std::u16string>> chunkTextForTyping(std::string_view utf8,
                                                              std::size_t maxTotalUnits,
                                                              std::size_t maxChunkUnits) {
  // A UTF-16 code unit takes at most three UTF-8 bytes, so a longer text is
  // refused before it is decoded.
  if (utf8.size() > maxTotalUnits * 3) return std::nullopt;
  const auto codePoints = decodeUtf8(utf8);
  if (!codePoints) return std::nullopt;

  std::vector<std::u16string> characters;
  std::size_t totalUnits = 0;
  char32_t previous = 0;
  bool afterJoiner = false;
  std::size_t regionalRun = 0;
  for (const char32_t cp : *codePoints) {
    const bool crlf = previous == U'\r' && cp == U'\n';
    // An odd run means the previous indicator still lacks a partner. Four in a row thus form two
    // flags, not one long character.
    const bool regionalPair = isRegionalIndicator(cp) && regionalRun % 2 == 1;
    // The first code point opens a character even if it is an extender, since there is nothing to
    // attach it to. After a joiner, whatever comes next stays attached, which holds emoji
    // sequences together.
    const bool joins = !characters.empty() && (crlf || isExtender(cp) || afterJoiner || regionalPair ||
                                               jamoJoins(jamoKind(previous), jamoKind(cp)));
    if (!joins) characters.emplace_back();
    appendUtf16(characters.back(), cp);
    totalUnits += cp < 0x10000 ? 1 : 2;
    // The byte check above is only a rough bound; this one counts the exact units. 2000 ASCII
    // letters pass a limit of 1024 there and fail here.
    if (totalUnits > maxTotalUnits) return std::nullopt;
    regionalRun = isRegionalIndicator(cp) ? regionalRun + 1 : 0;
    afterJoiner = cp == 0x200D;
    previous = cp;
  }

  std::vector<std::u16string> chunks;
  std::u16string current;
  for (const auto& character : characters) {
    // An oversized character cannot be split, so the text is refused. This also means the next
    // test cannot succeed while `current` is empty, so no empty chunk is stored.
    if (character.size() > maxChunkUnits) return std::nullopt;
    // With a limit of 20, a chunk of 19 units is closed before a two-unit emoji rather than
    // splitting its surrogate pair.
    if (current.size() + character.size() > maxChunkUnits) {
      chunks.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    }
    current += character;
  }
  // Empty text reaches this point with nothing collected and yields an empty list, not a refusal.
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace kestrune
