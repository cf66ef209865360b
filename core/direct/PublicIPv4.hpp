#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::core {

// Strict dotted-quad IPv4 parsing and the public-address test that every
// reachability component shares.
namespace PublicIPv4 {

using Octets = std::array<std::uint8_t, 4>;

// Exactly four decimal pieces of 1 to 3 digits, each at most 255, no leading
// zero; nothing trimmed, no other notation.
std::optional<Octets> parseDottedQuad(std::string_view text);
std::optional<Octets> parse(std::string_view text);

// The reserved and private ranges; the fourth octet never matters.
bool isReserved(std::uint8_t a, std::uint8_t b, std::uint8_t c);
bool isPublic(std::string_view text);
// 100.64.0.0/10, the carrier-grade NAT range.
bool isSharedAddressSpace(std::string_view text);

}  // namespace PublicIPv4

}  // namespace kestrune::core
