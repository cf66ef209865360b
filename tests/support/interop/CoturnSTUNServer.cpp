#include "tests/support/interop/CoturnSTUNServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace kestrune::test {

namespace {

std::uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace

CoturnSTUNServer::CoturnSTUNServer(const std::filesystem::path& dir)
    : port_(freeUdpPort()), dir_(dir / ("coturn-" + std::to_string(port_))) {
  std::filesystem::create_directories(dir_);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p", std::to_string(port_), "--no-tls",
      "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log", "--log-file", (dir_ / "log").string(),
      "--pidfile", (dir_ / "pid").string(), "--db", (dir_ / "turndb").string()});
}

bool CoturnSTUNServer::available() {
  return std::system("command -v turnserver >/dev/null 2>&1") == 0;
}

bool CoturnSTUNServer::waitUntilAnswering(std::chrono::milliseconds limit) const {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port_);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A binding request: type 0x0001, no attributes, the magic cookie, a fixed transaction id.
  const std::array<std::uint8_t, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                                3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!answered && std::chrono::steady_clock::now() < until) {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server),
             sizeof(server));
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 200) == 1) {
      std::array<std::uint8_t, 512> reply{};
      answered = ::recv(fd, reply.data(), reply.size(), 0) >= 20;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace kestrune::test
