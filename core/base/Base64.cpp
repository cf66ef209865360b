/*
 * Encodes and decodes Base64 in the standard padded form and the URL form without padding. Both
 * forms share one encoder and one symbol decoder and differ in alphabet and padding. Decoding is
 * strict, so malformed text gives nullopt rather than partial bytes.
 */
#include "core/base/Base64.hpp"

#include <array>

namespace kestrune::core {

namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet into a lookup by character; -1 marks characters outside it, including the
// padding sign.
constexpr std::array<std::int8_t, 256> makeTable(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto standardTable = makeTable(standardAlphabet);
constexpr auto urlTable = makeTable(urlAlphabet);

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second with four zero bits: 0x4D gives 19 and 16, written as
    // TQ==.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes symbols only (no padding); the trailing partial group must carry zero bits.
std::optional<Bytes> decodeSymbols(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Keeps only the bits not yet written, so the accumulator stays small however long the text
      // is.
      accumulator &= (1u << bits) - 1;
    }
  }
  // TQ leaves zero bits and decodes to 0x4D, while TR leaves a 1 and is refused. Each byte
  // sequence thus has a single accepted spelling.
  if (accumulator != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
  return encode(bytes, standardAlphabet, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // One padding sign must be the last character. This refuses text such as TQ=A, where the sign
  // stands before a symbol; signs further in fail the table lookup.
  if (padding == 1 && text[text.size() - 2] == '=') return std::nullopt;
  return decodeSymbols(text.substr(0, text.size() - padding), standardTable);
}

std::string base64UrlEncodeUnpadded(ByteView bytes) {
  return encode(bytes, urlAlphabet, false);
}

std::optional<Bytes> base64UrlDecodeUnpadded(std::string_view text) {
  // Padding is refused here, because the table has no entry for it.
  return decodeSymbols(text, urlTable);
}

}  // namespace kestrune::core
