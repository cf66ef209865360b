#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Crypto.hpp"
#include "core/base/Expected.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/presence/PresenceError.hpp"
#include "core/presence/PresenceSnapshot.hpp"

namespace kestrune::core {

// The sealed presence payload: the snapshot's JSON sealed once under a random
// snapshot key, and that key wrapped for each registered device under a key
// only that device and the host can derive. Room, device tag and revision are
// bound into the associated data, so a payload opens only for a listed device,
// in its own room and with the revision it was sealed with.
namespace PresenceEnvelope {

inline constexpr std::size_t maxPayloadBytes = 28'672;
inline constexpr std::size_t maxWrappedKeys = 8;
inline constexpr double maxFutureSkew = 300;
inline constexpr std::size_t sealedKeyBytes = Crypto::chaChaOverheadBytes + Crypto::chaChaKeyBytes;  // 60

struct Recipient {
  Uuid credentialID;
  SecretBytes secret;
};

struct Opened {
  std::uint64_t revision = 0;
  PresenceSnapshot snapshot;
};

// The payload's JSON bytes.
Expected<Bytes, PresenceError> seal(const PresenceSnapshot& snapshot, std::uint64_t revision,
                                    ByteView snapshotKey, const std::vector<Recipient>& devices,
                                    std::string_view roomID);
// `now` in seconds since 1970; a record may be `maxAge` old and min(maxAge, 300) s ahead.
Expected<Opened, PresenceError> open(ByteView payload, const Uuid& credentialID, ByteView deviceSecret,
                                     std::string_view roomID, double now, double maxAge);

Crypto::SymmetricKey wrapKey(ByteView deviceSecret, std::string_view roomID, std::string_view deviceTag);
std::string wrapAAD(std::string_view roomID, std::string_view deviceTag, std::uint64_t revision);
std::string snapshotAAD(std::string_view roomID, std::uint64_t revision);

}  // namespace PresenceEnvelope

}  // namespace kestrune::core
