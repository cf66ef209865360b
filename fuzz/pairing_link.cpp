#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/trust/PairingInvite.hpp"

// The device's pairing-link parser on hostile text; an accepted invitation
// must write a link that parses back to the same invitation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::core;
  const Date now{765'432'100.0};
  const auto invite =
      PairingInvite::parseLink(std::string_view(reinterpret_cast<const char*>(data), size), now);
  if (!invite) return 0;
  const auto link = invite->pairingLink();
  if (!link) __builtin_trap();
  const auto again = PairingInvite::parseLink(*link, now);
  if (!again || !(*again == *invite)) __builtin_trap();
  return 0;
}
