#pragma once

#include <cstddef>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/Uuid.hpp"
#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

// How a registered device proves on each connection that it holds its
// secret: an HMAC over the proof label, its credential identifier and a
// digest of this connection's challenge and channel binding, so a proof
// seen on one connection verifies on no other.
namespace Authentication {

inline constexpr std::size_t secretBytes = 32;
inline constexpr std::size_t digestBytes = 32;
inline constexpr std::size_t proofBytes = 32;
// Label, upper-case identifier text and digest.
inline constexpr std::size_t proofMessageBytes = 17 + 36 + digestBytes;

// 32 bytes from the OS generator; randomFailure when it cannot deliver.
Expected<Bytes, ConnectError> randomSecret();

// SHA-256 of the challenge followed by the channel binding.
Bytes digest(ByteView challenge, ByteView binding);

// The 85 bytes the proof is computed over.
Bytes proofMessage(ByteView digest, const Uuid& credentialID);

// The device's side: HMAC-SHA256 keyed by the secret, whatever its length.
Bytes makeProof(ByteView secret, ByteView digest, const Uuid& credentialID);

// The host's side. False for a secret or digest that is not 32 bytes, a proof
// of any other length, or any mismatch; compared in constant time.
bool verifyProof(ByteView secret, ByteView digest, const Uuid& credentialID, ByteView proof);

}  // namespace Authentication

}  // namespace kestrune::core
