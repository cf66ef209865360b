#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/Uuid.hpp"
#include "core/signaling/SignalingError.hpp"
#include "core/signaling/SignalingRole.hpp"

namespace kestrune::core {

// What host and device derive from the device's 32-byte secret to meet in a
// relay room that only they can name and enter.
namespace SignalingRoom {

inline constexpr std::size_t secretBytes = 32;
// Length of a proof's time bucket.
inline constexpr std::int64_t timeBucketSeconds = 300;

struct URLProof {
  std::int64_t bucket = 0;
  std::string proof;  // 64 lower-case hexadecimal characters
};

// 64 lower-case hexadecimal characters, the same on both ends for one host
// and one device; the host identity always comes first.
Expected<std::string, SignalingError> roomID(ByteView secret, const Uuid& hostID, const Uuid& deviceID);

// The proof an end presents when it opens its connection, valid for the
// 300-second bucket `now` (seconds since 1970) falls in.
Expected<URLProof, SignalingError> urlProof(ByteView secret, std::string_view roomID, SignalingRole role,
                                            double now);

// Exactly 64 lower-case hexadecimal characters.
bool isValidRoomID(std::string_view roomID);

}  // namespace SignalingRoom

}  // namespace kestrune::core
