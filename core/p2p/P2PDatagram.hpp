#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Crypto.hpp"
#include "core/signaling/SignalingRole.hpp"

namespace kestrune::core {

// The unsealed datagrams of the direct UDP channel: the first byte of every
// datagram, the punch and its acknowledgement, and the two hellos. Pure
// functions of their inputs; a reader answers nothing for any datagram that
// fails a check, so callers drop it without a reply.
namespace P2PDatagram {

enum Kind : std::uint8_t {
  punch = 2,
  punchAck = 3,
  clientHello = 64,
  serverHello = 65,
  controlRecord = 66,
  videoRecord = 67,
  audioRecord = 68,
  acknowledgementRecord = 69,
};

inline constexpr std::size_t punchBytes = 42;
inline constexpr std::size_t punchNonceBytes = 8;
inline constexpr std::size_t helloBytes = 97;
inline constexpr std::size_t helloBodyBytes = 65;
inline constexpr std::size_t credentialBytes = 16;
inline constexpr std::size_t publicKeyBytes = 32;
inline constexpr std::size_t handshakeNonceBytes = 16;
inline constexpr std::size_t sessionNonceBytes = 16;

using PunchNonce = std::array<std::uint8_t, punchNonceBytes>;

// The role byte of punches: 0 host, 1 client.
std::uint8_t roleByte(SignalingRole role);

// A known kind byte, or nothing for an empty datagram or an unknown first byte.
std::optional<Kind> kindOf(ByteView datagram);

// Punch (type 2) or punch-ack (type 3): type, sender role, nonce, MAC.
Bytes makePunch(Kind type, SignalingRole sender, const PunchNonce& nonce,
                const Crypto::SymmetricKey& punchKey);

struct VerifiedPunch {
  Kind type;
  SignalingRole sender;
  PunchNonce nonce;
};
// Checks length, kind, that the sender claims the other role than `receiver`,
// and the MAC.
std::optional<VerifiedPunch> verifyPunch(ByteView datagram, SignalingRole receiver,
                                         const Crypto::SymmetricKey& punchKey);

// One hello's fields; the MAC is built or checked by the functions below.
struct Hello {
  std::array<std::uint8_t, credentialBytes> credential{};
  std::array<std::uint8_t, publicKeyBytes> publicKey{};
  std::array<std::uint8_t, handshakeNonceBytes> nonce{};
};

// The 97-byte client hello: body, then HMAC-SHA256 keyed by the device secret.
Bytes makeClientHello(const Hello& hello, ByteView secret);
// The client hello's fields when its length and MAC hold.
std::optional<Hello> verifyClientHello(ByteView datagram, ByteView secret);

// The 97-byte server hello: body, then HMAC-SHA256 keyed by the finish key over
// the label and the transcript hash.
Bytes makeServerHello(const Hello& hello, const Crypto::SymmetricKey& finishKey,
                      const Crypto::Digest& transcriptHash);
// The server hello's fields by length and kind only: the MAC needs the keys the
// fields lead to, so the caller checks it with verifyServerHelloMAC.
std::optional<Hello> readServerHello(ByteView datagram);
bool verifyServerHelloMAC(ByteView datagram, const Crypto::SymmetricKey& finishKey,
                          const Crypto::Digest& transcriptHash);

}  // namespace P2PDatagram

}  // namespace kestrune::core
