/*
 * Keeps secrets out of released memory by running assignment, clearing and destruction through
 * wipe, which zeros a buffer before emptying it.
 */
#include "core/base/SecretBytes.hpp"

#include <openssl/crypto.h>

namespace kestrune::core {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Must come before the copy, which may free the old buffer or overwrite only part of it.
    wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe(bytes_);
}

void SecretBytes::clear() {
  wipe(bytes_);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace kestrune::core
