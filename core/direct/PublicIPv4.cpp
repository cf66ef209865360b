/*
 * Parses IPv4 text strictly into four octets and sorts addresses into public, reserved and shared
 * ranges. The range tests on text all start from parse, so a host name or malformed address is
 * neither public nor shared.
 */
#include "core/direct/PublicIPv4.hpp"

namespace kestrune::core {

std::optional<PublicIPv4::Octets> PublicIPv4::parseDottedQuad(std::string_view text) {
  Octets octets{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Stops a fifth piece, as in "1.2.3.4.5", before it is written past the end of the array.
    if (index == octets.size()) return std::nullopt;
    // Three digits keep value at 999 or less, so it cannot overflow; "1.2.3." ends in an empty
    // piece and fails here.
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    octets[index++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few pieces: "10.1" ends the loop with index at 2.
  if (index != octets.size()) return std::nullopt;
  return octets;
}

std::optional<PublicIPv4::Octets> PublicIPv4::parse(std::string_view text) {
  return parseDottedQuad(text);
}

bool PublicIPv4::isReserved(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 0 && c == 0) ||
         (a == 192 && b == 0 && c == 2) || (a == 192 && b == 88 && c == 99) || (a == 192 && b == 168) ||
         (a == 198 && (b == 18 || b == 19)) || (a == 198 && b == 51 && c == 100) ||
         (a == 203 && b == 0 && c == 113) || a >= 224;
}

bool PublicIPv4::isPublic(std::string_view text) {
  const auto octets = parse(text);
  return octets && !isReserved((*octets)[0], (*octets)[1], (*octets)[2]);
}

bool PublicIPv4::isSharedAddressSpace(std::string_view text) {
  const auto octets = parse(text);
  return octets && (*octets)[0] == 100 && (*octets)[1] >= 64 && (*octets)[1] <= 127;
}

}  // namespace kestrune::core
