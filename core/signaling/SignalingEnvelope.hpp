#pragma once

#include <cstddef>
#include <string_view>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Crypto.hpp"
#include "core/base/Expected.hpp"
#include "core/signaling/SignalingError.hpp"
#include "core/signaling/SignalingPayload.hpp"

namespace kestrune::core {

// One SignalingPayload sealed with ChaCha20-Poly1305 under a key derived from
// the device secret and bound to its room: nonce, ciphertext of the payload's
// JSON, tag.
namespace SignalingEnvelope {

inline constexpr std::size_t maxEnvelopeBytes = 1536;
inline constexpr std::size_t minEnvelopeBytes = Crypto::chaChaOverheadBytes;
inline constexpr std::size_t maxPayloadJsonBytes = maxEnvelopeBytes - Crypto::chaChaOverheadBytes;

// HKDF-SHA256 of the secret, salted with the room identifier's bytes.
Crypto::SymmetricKey deriveKey(ByteView secret, std::string_view roomID);
// The envelope label, "/", and the room identifier.
Bytes associatedData(std::string_view roomID);

Expected<Bytes, SignalingError> seal(const SignalingPayload& payload, ByteView secret,
                                     std::string_view roomID);
// Opens and checks an envelope; a payload stamped more than maxAge seconds
// away from `now`, before or after, is expired.
Expected<SignalingPayload, SignalingError> open(ByteView envelope, ByteView secret, std::string_view roomID,
                                                double now, double maxAge);

}  // namespace SignalingEnvelope

}  // namespace kestrune::core
