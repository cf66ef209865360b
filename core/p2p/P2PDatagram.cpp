/*
 * Builds and checks the fixed-layout punch and hello datagrams, each a short body followed by a
 * 32-byte HMAC-SHA256. Makers write the body first and append the MAC; verifiers check length and
 * kind before indexing further, then the MAC, and copy fields out last. The server hello splits
 * this in two: readServerHello hands over unauthenticated fields, the caller derives keys from
 * them, and verifyServerHelloMAC has to pass before those fields are relied on. No state is kept
 * between calls.
 */
#include "core/p2p/P2PDatagram.hpp"

#include <algorithm>

#include "core/p2p/P2PLabels.hpp"

namespace kestrune::core::P2PDatagram {

namespace {

ByteView labelView(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// The label goes in front of the message so that a MAC made for one purpose does not verify for
// another, even under the same key.
Crypto::Digest labelledMAC(ByteView key, std::string_view label, ByteView message) {
  Bytes input = withReservedCapacity(label.size() + message.size());
  appendRawBytes(input, labelView(label));
  appendRawBytes(input, message);
  return Crypto::hmacSHA256(key, input);
}

Bytes helloBody(Kind type, const Hello& hello) {
  Bytes body = withReservedCapacity(helloBytes);
  body.push_back(type);
  appendRawBytes(body, hello.credential);
  appendRawBytes(body, hello.publicKey);
  appendRawBytes(body, hello.nonce);
  return body;
}

// The offsets follow helloBody: kind at 0, credential from 1, public key from 17, nonce from 49,
// ending at 65. Nothing is bounds-checked here, so callers must have confirmed the 97-byte length
// first.
Hello readHello(ByteView datagram) {
  Hello hello;
  std::copy_n(datagram.begin() + 1, credentialBytes, hello.credential.begin());
  std::copy_n(datagram.begin() + 17, publicKeyBytes, hello.publicKey.begin());
  std::copy_n(datagram.begin() + 49, handshakeNonceBytes, hello.nonce.begin());
  return hello;
}

}  // namespace

std::uint8_t roleByte(SignalingRole role) {
  return role == SignalingRole::host ? 0 : 1;
}

std::optional<Kind> kindOf(ByteView datagram) {
  if (datagram.empty()) return std::nullopt;
  switch (datagram[0]) {
    case punch:
    case punchAck:
    case clientHello:
    case serverHello:
    case controlRecord:
    case videoRecord:
    case audioRecord:
    case acknowledgementRecord:
      return static_cast<Kind>(datagram[0]);
    default:
      return std::nullopt;
  }
}

Bytes makePunch(Kind type, SignalingRole sender, const PunchNonce& nonce,
                const Crypto::SymmetricKey& punchKey) {
  Bytes datagram = withReservedCapacity(punchBytes);
  datagram.push_back(type);
  datagram.push_back(roleByte(sender));
  appendRawBytes(datagram, nonce);
  // At this point the datagram holds type, role and nonce, 1 + 1 + 8 = 10 bytes, and the MAC
  // covers exactly those; with its 32 bytes the total is punchBytes, 42.
  const auto mac = labelledMAC(punchKey, p2pPunchLabel, datagram);
  appendRawBytes(datagram, mac);
  return datagram;
}

std::optional<VerifiedPunch> verifyPunch(ByteView datagram, SignalingRole receiver,
                                         const Crypto::SymmetricKey& punchKey) {
  // The length test comes first because every fixed index and subspan below depends on it.
  if (datagram.size() != punchBytes) return std::nullopt;
  if (datagram[0] != punch && datagram[0] != punchAck) return std::nullopt;
  // A datagram claiming our own role is our own punch reflected back.
  if (datagram[1] > 1 || datagram[1] == roleByte(receiver)) return std::nullopt;
  const auto mac = labelledMAC(punchKey, p2pPunchLabel, datagram.first(10));
  // The comparison takes the same time wherever the bytes differ, so timing does not tell a sender
  // how much of a forged MAC was right.
  if (!Crypto::constantTimeEqual(mac, datagram.subspan(10, 32))) return std::nullopt;
  VerifiedPunch result{
      static_cast<Kind>(datagram[0]), datagram[1] == 0 ? SignalingRole::host : SignalingRole::client, {}};
  std::copy_n(datagram.begin() + 2, punchNonceBytes, result.nonce.begin());
  return result;
}

Bytes makeClientHello(const Hello& hello, ByteView secret) {
  Bytes datagram = helloBody(clientHello, hello);
  const auto mac = labelledMAC(secret, p2pHelloC2SLabel, datagram);
  appendRawBytes(datagram, mac);
  return datagram;
}

std::optional<Hello> verifyClientHello(ByteView datagram, ByteView secret) {
  if (datagram.size() != helloBytes || datagram[0] != clientHello) return std::nullopt;
  const auto mac = labelledMAC(secret, p2pHelloC2SLabel, datagram.first(helloBodyBytes));
  if (!Crypto::constantTimeEqual(mac, datagram.subspan(helloBodyBytes))) return std::nullopt;
  return readHello(datagram);
}

Bytes makeServerHello(const Hello& hello, const Crypto::SymmetricKey& finishKey,
                      const Crypto::Digest& transcriptHash) {
  Bytes datagram = helloBody(serverHello, hello);
  // Unlike the client hello, the MAC input is the transcript hash and not the body. A hash from
  // deriveSessionKeys already covers the credential and both sides' keys and nonces.
  const auto mac = labelledMAC(finishKey, p2pHelloS2CLabel, transcriptHash);
  appendRawBytes(datagram, mac);
  return datagram;
}

std::optional<Hello> readServerHello(ByteView datagram) {
  if (datagram.size() != helloBytes || datagram[0] != serverHello) return std::nullopt;
  return readHello(datagram);
}

bool verifyServerHelloMAC(ByteView datagram, const Crypto::SymmetricKey& finishKey,
                          const Crypto::Digest& transcriptHash) {
  // This keeps the subspan below in range; the kind byte is left to readServerHello.
  if (datagram.size() != helloBytes) return false;
  const auto mac = labelledMAC(finishKey, p2pHelloS2CLabel, transcriptHash);
  return Crypto::constantTimeEqual(mac, datagram.subspan(helloBodyBytes));
}

}  // namespace kestrune::core::P2PDatagram
