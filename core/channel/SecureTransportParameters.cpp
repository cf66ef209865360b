/*
 * Sets up one OpenSSL context for both ends of a pre-shared-key handshake and answers its key
 * requests. The constructor copies the usable keys into a table by identity text, fixes protocol
 * and suite, and stores its own address in the context. During a handshake OpenSSL calls
 * serverKey() or clientKey(), which find the table again through ownerOf(). The object must
 * therefore outlive the handshakes made from its context.
 */
#include "core/channel/SecureTransportParameters.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace kestrune::core {

namespace {

// Turns a failed setup call into an exception that names the setting, so no object comes into
// being without its protocol or suite limits.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Asio keeps its own object in the context's app-data slot, so the key table
// gets a slot of its own, registered with OpenSSL once per process.
int keyTableSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

SecureTransportParameters* ownerOf(SSL* ssl) {
  return static_cast<SecureTransportParameters*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keyTableSlot()));
}

}  // namespace

SecureTransportParameters::SecureTransportParameters(const KeyTable& keys,
                                                     std::chrono::seconds connectionTimeout)
    : connectionTimeout_(connectionTimeout), context_(boost::asio::ssl::context::tls) {
  for (const auto& [identifier, secret] : keys) {
    if (secret.size() != keyBytes) continue;
    Key key;
    std::copy(secret.begin(), secret.end(), key.begin());
    keys_.emplace(identifier.uuidString(), key);
  }

  SSL_CTX* ctx = context_.native_handle();
  // Without the maximum, OpenSSL would negotiate TLS 1.3 with the same key.
  require(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1, "TLS minimum version");
  require(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1, "TLS maximum version");
  require(SSL_CTX_set_cipher_list(ctx, "ECDHE-PSK-CHACHA20-POLY1305") == 1, "TLS cipher suite");
  require(SSL_CTX_set_ciphersuites(ctx, "") == 1, "TLS 1.3 suites");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The callbacks are static and receive only the SSL, so this pointer is their one way back to
  // the keys. It stays valid because the class can't be copied.
  require(keyTableSlot() >= 0 && SSL_CTX_set_ex_data(ctx, keyTableSlot(), this) == 1, "TLS key table");
  SSL_CTX_set_psk_server_callback(ctx, &SecureTransportParameters::serverKey);
  SSL_CTX_set_psk_client_callback(ctx, &SecureTransportParameters::clientKey);
}

SecureTransportParameters::~SecureTransportParameters() {
  // Unlike a plain memset before destruction, OPENSSL_cleanse isn't optimised away.
  for (auto& [identity, key] : keys_) OPENSSL_cleanse(key.data(), key.size());
}

unsigned int SecureTransportParameters::serverKey(SSL* ssl, const char* identity, unsigned char* psk,
                                                  unsigned int maxLength) {
  auto* self = ownerOf(ssl);
  // Returning 0 tells OpenSSL there is no key, which fails the handshake; success returns the
  // key's length.
  if (self == nullptr || identity == nullptr || maxLength < keyBytes) return 0;
  // Exact match: the identity is the upper-case text, so a lower-case one is unknown.
  const auto found = self->keys_.find(std::string_view(identity));
  if (found == self->keys_.end()) return 0;
  std::memcpy(psk, found->second.data(), keyBytes);
  return keyBytes;
}

unsigned int SecureTransportParameters::clientKey(SSL* ssl, const char* /*hint*/, char* identity,
                                                  unsigned int maxIdentityLength, unsigned char* psk,
                                                  unsigned int maxLength) {
  auto* self = ownerOf(ssl);
  if (self == nullptr || self->keys_.empty() || maxLength < keyBytes) return 0;
  // The map is ordered by identity text, so with several keys the lowest text is offered, whatever
  // order they were given in.
  const auto& [name, key] = *self->keys_.begin();
  // The identity is handed over with its terminating zero: 36 characters need 37 bytes.
  if (name.size() + 1 > maxIdentityLength) return 0;
  std::memcpy(identity, name.c_str(), name.size() + 1);
  std::memcpy(psk, key.data(), keyBytes);
  return keyBytes;
}

}  // namespace kestrune::core
