#pragma once

#include <cstdint>
#include <system_error>

#include "core/base/Expected.hpp"

namespace kestrune::core {

// An owned, non-blocking IPv4 UDP socket bound for one direct channel. Closed
// exactly once, by whoever holds it last.
//
// Each offer gets a socket of its own, and no other socket may share its port:
// SO_REUSEADDR is left off, because on this system it would let another
// process's socket bind the same port and take the peer's datagrams.
class P2PUDPSocket {
 public:
  // What the channel asks the kernel for. A whole frame of the largest size
  // arrives as one burst of 1,907 datagrams, 2.2 MB on the wire and about
  // twice that in the kernel's accounting per datagram, so a 2 MiB receive
  // buffer holds only part of it and the rest depends on the reader winning a
  // race; the receive side asks for 4 MiB. Sending needs no more than 2 MiB.
  static constexpr int requestedReceiveBufferBytes = 4 * 1024 * 1024;
  static constexpr int requestedSendBufferBytes = 2 * 1024 * 1024;

  P2PUDPSocket() = default;
  // Takes over a socket someone else bound (made non-blocking here).
  explicit P2PUDPSocket(int fd);
  ~P2PUDPSocket();
  P2PUDPSocket(P2PUDPSocket&& other) noexcept;
  P2PUDPSocket& operator=(P2PUDPSocket&& other) noexcept;
  P2PUDPSocket(const P2PUDPSocket&) = delete;
  P2PUDPSocket& operator=(const P2PUDPSocket&) = delete;

  // Opens, sizes the buffers and binds to `port` (0: any) on 127.0.0.1 when
  // `loopbackOnly`, else on every address.
  static Expected<P2PUDPSocket, std::error_code> open(std::uint16_t port, bool loopbackOnly);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The bound port from getsockname; 0 when that fails.
  std::uint16_t localPort() const;
  // What the kernel reports for the buffers after the request (Linux counts its
  // own bookkeeping in and caps the request at net.core.[rw]mem_max).
  int receiveBufferBytes() const;
  int sendBufferBytes() const;
  int release();
  void close();

 private:
  int fd_ = -1;
};

}  // namespace kestrune::core
