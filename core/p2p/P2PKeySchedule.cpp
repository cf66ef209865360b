/*
 * Derives the channel's keys with HKDF-SHA256, giving each output its own info label so that the
 * same input yields separate keys. The punch key needs only the device secret, the credential and
 * optional nonces, while the session keys also need a completed key exchange. Both ends must feed
 * in identical bytes, so values are ordered by host and client, not by local and peer.
 */
#include "core/p2p/P2PKeySchedule.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>

#include "core/p2p/P2PLabels.hpp"

namespace kestrune::core::P2PKeySchedule {

namespace {

ByteView labelView(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace

Crypto::SymmetricKey derivePunchKey(ByteView secret, const Uuid& credentialID, SignalingRole role,
                                    const std::optional<Bytes>& localSessionNonce,
                                    const std::optional<Bytes>& peerSessionNonce) {
  std::string text = credentialID.uuidString();
  // The salt is the text itself, so a difference in letter case would give the two ends different
  // keys.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Bytes salt(text.begin(), text.end());
  std::string_view info = p2pPunchKeyLabel;
  // A missing nonce, or one that is not 16 bytes, selects the plain label and the credential-only
  // salt. Both ends have to take the same branch to reach the same key.
  if (localSessionNonce && peerSessionNonce && localSessionNonce->size() == 16 &&
      peerSessionNonce->size() == 16) {
    // The host's own nonce is the local one and the client sees it as the peer's; after this
    // mapping both append host, then client.
    const Bytes& hostNonce = role == SignalingRole::host ? *localSessionNonce : *peerSessionNonce;
    const Bytes& clientNonce = role == SignalingRole::host ? *peerSessionNonce : *localSessionNonce;
    appendRawBytes(salt, hostNonce);
    appendRawBytes(salt, clientNonce);
    info = p2pSessionPunchKeyLabel;
  }
  return Crypto::hkdfSHA256Key(secret, salt, labelView(info));
}

SessionKeys deriveSessionKeys(ByteView sharedSecret, ByteView deviceSecret, ByteView credential,
                              ByteView clientPublicKey, ByteView clientNonce, ByteView hostPublicKey,
                              ByteView hostNonce) {
  // The size is 27 for the label, then 16 + 32 + 16 + 32 + 16. No lengths are written between
  // fields, so the callers' fixed sizes are what mark the boundaries.
  Bytes transcript = withReservedCapacity(139);
  appendRawBytes(transcript, labelView(p2pTranscriptLabel));
  appendRawBytes(transcript, credential);
  appendRawBytes(transcript, clientPublicKey);
  appendRawBytes(transcript, clientNonce);
  appendRawBytes(transcript, hostPublicKey);
  appendRawBytes(transcript, hostNonce);

  SessionKeys keys;
  keys.transcriptHash = Crypto::sha256(transcript);
  Bytes material = withReservedCapacity(sharedSecret.size() + deviceSecret.size());
  appendRawBytes(material, sharedSecret);
  appendRawBytes(material, deviceSecret);
  // The transcript hash is the salt of all four derivations, so a change in any hello field
  // changes every key.
  keys.clientToHost = Crypto::hkdfSHA256Key(material, keys.transcriptHash, labelView(p2pC2SKeyLabel));
  keys.hostToClient = Crypto::hkdfSHA256Key(material, keys.transcriptHash, labelView(p2pS2CKeyLabel));
  keys.binding = Crypto::hkdfSHA256(material, keys.transcriptHash, labelView(p2pBindingLabel), 32);
  keys.finish = Crypto::hkdfSHA256Key(material, keys.transcriptHash, labelView(p2pFinishLabel));
  // Wipes the joined secrets before the memory is freed; a plain memset there could be optimised
  // away.
  OPENSSL_cleanse(material.data(), material.size());
  return keys;
}

}  // namespace kestrune::core::P2PKeySchedule
