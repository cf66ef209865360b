/*
 * Creates an X25519 key pair through OpenSSL and derives the shared secret with a peer's public
 * key. generate reads the public half out once and stores it beside the handle; each OpenSSL
 * failure comes back as an empty optional.
 */
#include "core/p2p/X25519PrivateKey.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kestrune::core {

void X25519PrivateKey::Free::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

std::optional<X25519PrivateKey> X25519PrivateKey::generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (raw == nullptr) return std::nullopt;
  // Ownership passes to the shared_ptr before the next call that can fail, so an early return
  // frees the key. Copies of the object share this one handle.
  std::shared_ptr<EVP_PKEY> key(raw, Free{});
  PublicKey publicKey{};
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
    return std::nullopt;
  }
  return X25519PrivateKey(std::move(key), publicKey);
}

std::optional<X25519PrivateKey::SharedSecret> X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const {
  // key_ is null in an object that has been moved from.
  if (peerPublicKey.size() != 32 || !key_) return std::nullopt;
  std::unique_ptr<EVP_PKEY, Free> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                      &EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  SharedSecret secret{};
  std::size_t length = secret.size();
  // length goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // test.
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return std::nullopt;
  }
  const SharedSecret zero{};
  if (CRYPTO_memcmp(secret.data(), zero.data(), secret.size()) == 0) return std::nullopt;
  return secret;
}

}  // namespace kestrune::core
