#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/base/ByteBuffer.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kestrune::core {

// An ephemeral X25519 key over OpenSSL's EVP interface; the private half never
// leaves the object.
class X25519PrivateKey {
 public:
  using PublicKey = std::array<std::uint8_t, 32>;
  using SharedSecret = std::array<std::uint8_t, 32>;

  // A fresh key from the OS generator; nothing when generation fails.
  static std::optional<X25519PrivateKey> generate();

  const PublicKey& publicKey() const { return publicKey_; }
  // The agreement with a peer's raw public key; nothing for a key OpenSSL
  // refuses or an agreement that gives the all-zero value (a low-order point).
  std::optional<SharedSecret> sharedSecret(ByteView peerPublicKey) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  X25519PrivateKey(std::shared_ptr<EVP_PKEY> key, const PublicKey& publicKey)
      : key_(std::move(key)), publicKey_(publicKey) {}

  std::shared_ptr<EVP_PKEY> key_;
  PublicKey publicKey_{};
};

}  // namespace kestrune::core
