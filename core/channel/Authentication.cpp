/*
 * Builds and checks the keyed proof that a device presents on a connection. The result of digest()
 * goes into makeProof() on one side, and verifyProof() recomputes the proof from the same inputs
 * on the other. Both reach the message through proofMessage(), so its byte layout cannot differ
 * between them.
 */
#include "core/channel/Authentication.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/protocol/ProtocolLabels.hpp"

namespace kestrune::core {

// Ties the literal 17 in the header to the label's real length; a label of another length stops
// the build.
static_assert(Authentication::proofMessageBytes == loginProofLabel.size() + 36 + Authentication::digestBytes);

Expected<Bytes, ConnectError> Authentication::randomSecret() {
  Bytes secret(secretBytes, 0);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return Unexpected{ConnectError::randomFailure()};
  }
  return secret;
}

Bytes Authentication::digest(ByteView challenge, ByteView binding) {
  Bytes input(challenge.size() + binding.size());
  // The inner copy returns the end of the challenge, where the binding then starts.
  std::copy(binding.begin(), binding.end(), std::copy(challenge.begin(), challenge.end(), input.begin()));
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), out.data());
  return out;
}

Bytes Authentication::proofMessage(ByteView digest, const Uuid& credentialID) {
  // The text form is authenticated, not the 16 raw bytes, so changing the letter case in
  // uuidString() would change the proofs.
  const std::string identifier = credentialID.uuidString();
  Bytes message(loginProofLabel.size() + identifier.size() + digest.size());
  auto out = std::copy(loginProofLabel.begin(), loginProofLabel.end(), message.begin());
  out = std::copy(identifier.begin(), identifier.end(), out);
  std::copy(digest.begin(), digest.end(), out);
  return message;
}

Bytes Authentication::makeProof(ByteView secret, ByteView digest, const Uuid& credentialID) {
  const Bytes message = proofMessage(digest, credentialID);
  Bytes proof(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // An empty key is still a key: HMAC() takes a null pointer for it only with length 0.
  static const std::uint8_t emptyKey = 0;
  const std::uint8_t* key = secret.empty() ? &emptyKey : secret.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), message.data(), message.size(), proof.data(),
           &length) == nullptr) {
    return {};
  }
  // The buffer has room for the largest digest; SHA-256 fills 32 bytes of it.
  proof.resize(length);
  return proof;
}

bool Authentication::verifyProof(ByteView secret, ByteView digest, const Uuid& credentialID, ByteView proof) {
  if (secret.size() != secretBytes || digest.size() != digestBytes) return false;
  const Bytes expected = makeProof(secret, digest, credentialID);
  // An HMAC failure gives an empty result and ends here. Both sizes must be settled first, because
  // the comparison reads proofBytes from each side.
  if (expected.size() != proofBytes || proof.size() != proofBytes) return false;
  return CRYPTO_memcmp(expected.data(), proof.data(), proofBytes) == 0;
}

}  // namespace kestrune::core
