#pragma once

#include <cstdint>
#include <optional>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/channel/SecureChannelCloseReason.hpp"

struct ssl_st;

namespace kestrune::core {

// What a completed TLS handshake settled, read once before the channel may be
// used: the negotiated version and suite, and the channel binding exported
// from the session. The checks are kept apart from OpenSSL so that each
// refusal can be shown with its own text.
struct NegotiatedSession {
  bool hasCipher = false;  // false when the session reports no suite at all
  std::uint16_t version = 0;
  std::uint16_t cipherSuite = 0;
  std::optional<Bytes> binding;  // absent when the keying-material export failed

  static NegotiatedSession read(ssl_st* ssl);

  // The binding of a session of the one allowed kind, else why the channel closes.
  Expected<Bytes, SecureChannelCloseReason> judge() const;
};

}  // namespace kestrune::core
