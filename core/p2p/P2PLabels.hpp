#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrune::core {

// Fixed byte labels of the direct UDP channel: its punch MACs, hellos, key
// schedule and record nonces. The companion app uses the very same bytes, so a
// change here is a protocol change on both ends; "-v1" names the version.

// HKDF info of the punch key derived from the device secret alone.
inline constexpr std::string_view p2pPunchKeyLabel = "kestrune-p2p-v1/punch-key";
static_assert(p2pPunchKeyLabel.size() == 25);

// HKDF info of the punch key bound to both session nonces: the label above and
// an 11-byte suffix.
inline constexpr std::string_view p2pSessionPunchKeyLabel = "kestrune-p2p-v1/punch-key/session-v1";
static_assert(p2pSessionPunchKeyLabel.size() == 36 &&
              p2pSessionPunchKeyLabel.substr(0, p2pPunchKeyLabel.size()) == p2pPunchKeyLabel);

// First bytes of a punch datagram's MAC input (then the 10-byte head).
inline constexpr std::string_view p2pPunchLabel = "kestrune-p2p-v1/punch/";
static_assert(p2pPunchLabel.size() == 22);

// First bytes of the client hello's MAC input (then the 65-byte body).
inline constexpr std::string_view p2pHelloC2SLabel = "kestrune-p2p-v1/c2s-hi/";
static_assert(p2pHelloC2SLabel.size() == 23);

// First bytes of the server hello's MAC input (then the transcript hash).
inline constexpr std::string_view p2pHelloS2CLabel = "kestrune-p2p-v1/s2c-hi/";
static_assert(p2pHelloS2CLabel.size() == 23);

// First bytes of the handshake transcript.
inline constexpr std::string_view p2pTranscriptLabel = "kestrune-p2p-v1/transcript/";
static_assert(p2pTranscriptLabel.size() == 27);

// HKDF infos of the two record keys, the channel binding and the finish key.
inline constexpr std::string_view p2pC2SKeyLabel = "kestrune-p2p-v1/c2s";
static_assert(p2pC2SKeyLabel.size() == 19);
inline constexpr std::string_view p2pS2CKeyLabel = "kestrune-p2p-v1/s2c";
static_assert(p2pS2CKeyLabel.size() == 19);
inline constexpr std::string_view p2pBindingLabel = "kestrune-p2p-v1/binding";
static_assert(p2pBindingLabel.size() == 23);
inline constexpr std::string_view p2pFinishLabel = "kestrune-p2p-v1/finish";
static_assert(p2pFinishLabel.size() == 22);

// The first four bytes of every record nonce, by direction: "C2S\0" for
// records from the device, "S2C\0" for records from the host.
inline constexpr std::array<std::uint8_t, 4> p2pClientToHostNoncePrefix = {0x43, 0x32, 0x53, 0x00};
inline constexpr std::array<std::uint8_t, 4> p2pHostToClientNoncePrefix = {0x53, 0x32, 0x43, 0x00};

}  // namespace kestrune::core
