/*
 * Wraps one IPv4 UDP descriptor whose ownership moves but is never shared, with -1 standing for no
 * socket. Opening runs in a fixed order: create, size the buffers, make non-blocking, bind, then
 * confirm the port. A failure at any step returns an error, and the local object's destructor
 * closes the descriptor.
 */
#include "core/p2p/P2PUDPSocket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrune::core {

namespace {

// The fallback keeps a failure from yielding code 0, which std::error_code treats as no error.
std::error_code lastError(int fallback) {
  return {errno != 0 ? errno : fallback, std::generic_category()};
}

bool makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Returns 0 for a closed descriptor or a failed query.
int readBuffer(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return 0;
  return value;
}

}  // namespace

P2PUDPSocket::P2PUDPSocket(int fd) : fd_(fd) {
  if (fd_ >= 0) makeNonBlocking(fd_);
}

P2PUDPSocket::~P2PUDPSocket() {
  close();
}

P2PUDPSocket::P2PUDPSocket(P2PUDPSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

P2PUDPSocket& P2PUDPSocket::operator=(P2PUDPSocket&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Expected<P2PUDPSocket, std::error_code> P2PUDPSocket::open(std::uint16_t port, bool loopbackOnly) {
  errno = 0;
  P2PUDPSocket socket;
  socket.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket.fd_ < 0) return Unexpected{lastError(EPERM)};
  // The kernel caps a request at net.core.[rw]mem_max and reports twice what
  // it granted (its bookkeeping counted in). A process allowed past the cap
  // (CAP_NET_ADMIN) asks again with the forcing option; for anyone else that
  // fails and the capped size stays. Callers read back what they got.
  const auto ask = [fd = socket.fd_](int option, int forcing, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes));
    // For the 4 MiB receive request, anything below a reported 8 MiB counts as capped and is asked
    // for again.
    if (readBuffer(fd, option) < 2 * bytes) ::setsockopt(fd, SOL_SOCKET, forcing, &bytes, sizeof(bytes));
  };
  ask(SO_RCVBUF, SO_RCVBUFFORCE, requestedReceiveBufferBytes);
  ask(SO_SNDBUF, SO_SNDBUFFORCE, requestedSendBufferBytes);
  if (!makeNonBlocking(socket.fd_)) return Unexpected{lastError(EINVAL)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Unexpected{lastError(EADDRINUSE)};
  }
  // With `port` 0 the kernel picks one at bind, so a 0 read back here means the lookup failed.
  if (socket.localPort() == 0) return Unexpected{lastError(EADDRNOTAVAIL)};
  return socket;
}

std::uint16_t P2PUDPSocket::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

int P2PUDPSocket::receiveBufferBytes() const {
  return readBuffer(fd_, SO_RCVBUF);
}
int P2PUDPSocket::sendBufferBytes() const {
  return readBuffer(fd_, SO_SNDBUF);
}

// The caller now has to close the descriptor; this object's destructor no longer will.
int P2PUDPSocket::release() {
  return std::exchange(fd_, -1);
}

void P2PUDPSocket::close() {
  // The member is set to -1 before the system call, so a second close, or the destructor after it,
  // does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace kestrune::core
