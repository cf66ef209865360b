#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"

namespace kestrune::test {

// A blocking TLS pre-shared-key client on an io_context of its own, for
// writing arbitrary bytes (malformed frames, half frames) into a channel.
class RawTlsClient {
 public:
  RawTlsClient(std::uint16_t port, const core::Uuid& identity, const core::Bytes& secret);
  ~RawTlsClient();

  // Connects and completes the handshake; false when either fails.
  bool connect();
  // The same in two steps: the TCP connection, then the TLS handshake.
  bool connectTcp();
  bool handshake();
  bool write(core::ByteView bytes);
  // Ends the sending side of the TCP connection.
  void finish();
  // Drops the connection with a reset, as a peer that vanished would.
  void abort();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace kestrune::test
