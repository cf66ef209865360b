#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"

namespace kestrune::core {

// The TLS settings every TCP session of the system uses, with its pre-shared keys:
// TLS 1.2 only, the single suite ECDHE-PSK-CHACHA20-POLY1305, no certificate, no
// tickets, resumption or renegotiation. A server looks a client's identity up in
// the key table; a client offers the table's first (normally only) key. Channels
// share one instance and keep it alive while they run.
class SecureTransportParameters {
 public:
  using KeyTable = std::map<Uuid, Bytes>;
  static constexpr std::size_t keyBytes = 32;

  // Entries whose secret is not exactly 32 bytes are left out; an empty result
  // still builds, but no handshake can succeed with it.
  SecureTransportParameters(const KeyTable& keys, std::chrono::seconds connectionTimeout);
  ~SecureTransportParameters();
  SecureTransportParameters(const SecureTransportParameters&) = delete;
  SecureTransportParameters& operator=(const SecureTransportParameters&) = delete;

  boost::asio::ssl::context& context() { return context_; }
  std::chrono::seconds connectionTimeout() const { return connectionTimeout_; }
  std::size_t keyCount() const { return keys_.size(); }

 private:
  using Key = std::array<std::uint8_t, keyBytes>;

  static unsigned int serverKey(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength);
  static unsigned int clientKey(SSL* ssl, const char* hint, char* identity, unsigned int maxIdentityLength,
                                unsigned char* psk, unsigned int maxLength);

  // Identity text (upper-case UUID) to key.
  std::map<std::string, Key, std::less<>> keys_;
  std::chrono::seconds connectionTimeout_;
  boost::asio::ssl::context context_;
};

}  // namespace kestrune::core
