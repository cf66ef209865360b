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

// A loopback port that is free for UDP and for TCP alike: coturn listens on
// both protocols at its port.
std::uint16_t freeUdpAndTcpPort() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (udp < 0) return 0;
    std::uint16_t port = 0;
    if (::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    const int tcp = port ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    const bool both = tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (tcp >= 0) ::close(tcp);
    ::close(udp);
    if (both) return port;
  }
  return 0;
}

}  // namespace

CoturnSTUNServer::CoturnSTUNServer(const std::filesystem::path& dir) : parent_(dir) {
  start();
}

void CoturnSTUNServer::start() {
  process_.reset();
  port_ = freeUdpAndTcpPort();
  dir_ = parent_ / ("coturn-" + std::to_string(port_));
  std::filesystem::create_directories(dir_);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p", std::to_string(port_), "--no-tls",
      "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log", "--log-file", (dir_ / "log").string(),
      "--pidfile", (dir_ / "pid").string(), "--db", (dir_ / "turndb").string()});
}

bool CoturnSTUNServer::available() {
  return std::system("command -v turnserver >/dev/null 2>&1") == 0;
}

bool CoturnSTUNServer::waitUntilAnswering(std::chrono::milliseconds limit) {
  // A server that stays silent (its port taken between the look and its own
  // bind) is replaced by one on another port, within the same limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int tries = 0; tries < 3; ++tries) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (answers(left / (3 - tries))) return true;
    if (tries < 2) start();
  }
  return false;
}

bool CoturnSTUNServer::answers(std::chrono::milliseconds limit) const {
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
