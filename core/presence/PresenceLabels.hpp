#pragma once

#include <string_view>

namespace kestrune::core {

// Fixed byte labels of the presence room, its tokens and its sealed record.
// The companion app uses the very same bytes, so a change here is a protocol
// change on both ends; "-v2" names the version of each use.

// First bytes of the host access token's HMAC message.
inline constexpr std::string_view presenceHostLabel = "kestrune-presence-host-v2/";
static_assert(presenceHostLabel.size() == 26);

// First bytes of the room identifier's SHA-256 input.
inline constexpr std::string_view presenceRoomLabel = "kestrune-presence-room-v2/";
static_assert(presenceRoomLabel.size() == 26);

// First bytes of a device's client access token HMAC message.
inline constexpr std::string_view presenceClientLabel = "kestrune-presence-client-v2/";
static_assert(presenceClientLabel.size() == 28);

// First bytes of the wrap key's HKDF info and of the wrap AAD.
inline constexpr std::string_view presenceWrapLabel = "kestrune-presence-wrap-v2/";
static_assert(presenceWrapLabel.size() == 26);

// First bytes of the sealed snapshot's AAD.
inline constexpr std::string_view presenceSnapshotLabel = "kestrune-presence-snapshot-v2/";
static_assert(presenceSnapshotLabel.size() == 30);

}  // namespace kestrune::core
