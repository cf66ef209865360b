/*
 * Copies what a TLS session settled into plain fields with read(), which passes no verdict, and
 * leaves it to judge() to turn them into the binding or a reason to close.
 */
#include "core/channel/NegotiatedSession.hpp"

#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/channel/SecureTransport.hpp"

namespace kestrune::core {

NegotiatedSession NegotiatedSession::read(SSL* ssl) {
  NegotiatedSession session;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  // The other fields keep their defaults; judge() tests hasCipher before it looks at them.
  if (cipher == nullptr) return session;
  session.hasCipher = true;
  session.version = static_cast<std::uint16_t>(SSL_version(ssl));
  session.cipherSuite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher) & 0xFFFF);
  const std::string_view label = SecureTransport::bindingLabel();
  Bytes binding(SecureTransport::bindingBytes);
  ERR_clear_error();
  // No context at all (use_context 0), which differs from an empty context.
  if (SSL_export_keying_material(ssl, binding.data(), binding.size(), label.data(), label.size(), nullptr, 0,
                                 0) == 1) {
    session.binding = std::move(binding);
  }
  // A failed export leaves entries in this thread's OpenSSL error queue, which a later
  // SSL_get_error() could take for a failure of its own call.
  ERR_clear_error();
  return session;
}

Expected<Bytes, SecureChannelCloseReason> NegotiatedSession::judge() const {
  using Kind = SecureChannelCloseReason::Kind;
  if (!hasCipher) return Unexpected{SecureChannelCloseReason(Kind::missingSessionInfo)};
  if (version != SecureTransport::protocolVersion || cipherSuite != SecureTransport::cipherSuite) {
    return Unexpected{SecureChannelCloseReason(Kind::refusedCipher)};
  }
  // read() stores only a full-size binding, but the fields are public and may be filled in
  // elsewhere.
  if (!binding || binding->size() != SecureTransport::bindingBytes) {
    return Unexpected{SecureChannelCloseReason(Kind::bindingFailed)};
  }
  return *binding;
}

}  // namespace kestrune::core
