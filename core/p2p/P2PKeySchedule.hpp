#pragma once

#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Crypto.hpp"
#include "core/base/Uuid.hpp"
#include "core/signaling/SignalingRole.hpp"

namespace kestrune::core {

// The key derivations of the direct UDP channel: the punch key from the device
// secret (bound to both session nonces when the exchange gave them), and the
// record keys, binding and finish key from one X25519 handshake.
namespace P2PKeySchedule {

// HKDF-SHA256 over the secret, salted with the lower-case credential text and,
// when both nonces are 16 bytes, the host's nonce then the client's.
Crypto::SymmetricKey derivePunchKey(ByteView secret, const Uuid& credentialID, SignalingRole role,
                                    const std::optional<Bytes>& localSessionNonce,
                                    const std::optional<Bytes>& peerSessionNonce);

struct SessionKeys {
  Crypto::SymmetricKey clientToHost{};
  Crypto::SymmetricKey hostToClient{};
  Bytes binding;  // 32 bytes
  Crypto::SymmetricKey finish{};
  Crypto::Digest transcriptHash{};
};

// Transcript = label, credential, client key and nonce, host key and nonce
// (139 bytes); input key material = shared secret then device secret.
SessionKeys deriveSessionKeys(ByteView sharedSecret, ByteView deviceSecret, ByteView credential,
                              ByteView clientPublicKey, ByteView clientNonce, ByteView hostPublicKey,
                              ByteView hostNonce);

}  // namespace P2PKeySchedule

}  // namespace kestrune::core
