#pragma once

#include <string_view>

namespace kestrune::core {

// Fixed byte labels of the signaling room, its URL proof and its sealed
// envelopes. The companion app uses the very same bytes, so a change here is
// a protocol change on both ends; "-v2" names the version of each use.

// First bytes of the room identifier's HMAC input.
inline constexpr std::string_view signalRoomLabel = "kestrune-signal-room-v2/";
static_assert(signalRoomLabel.size() == 24 && signalRoomLabel.back() == '/');

// First bytes of the URL proof's HMAC input.
inline constexpr std::string_view signalAuthLabel = "kestrune-signal-auth-v2/";
static_assert(signalAuthLabel.size() == 24 && signalAuthLabel.back() == '/');

// HKDF info of the envelope key.
inline constexpr std::string_view signalEnvelopeLabel = "kestrune-signal-envelope-v2";
static_assert(signalEnvelopeLabel.size() == 27);

// First bytes of the envelope's associated data: the envelope label and "/".
inline constexpr std::string_view signalEnvelopeAADLabel = "kestrune-signal-envelope-v2/";
static_assert(signalEnvelopeAADLabel.size() == 28 &&
              signalEnvelopeAADLabel.substr(0, 27) == signalEnvelopeLabel &&
              signalEnvelopeAADLabel.back() == '/');

}  // namespace kestrune::core
