/*
 * Forwards UDP datagrams between two loopback sockets on one worker thread, spoiling some of them
 * on the way. Whatever arrives on one socket leaves through the other, so each end sees a single
 * steady source port. Each datagram is first tested for loss, then perhaps doubled, and each copy
 * is either sent at once or held until a later time. The loop sends held copies that are due
 * before it polls for new ones.
 */
#include "tests/support/interop/LossyUdpProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrune::test {

namespace {

using Clock = std::chrono::steady_clock;

int openSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("proxy socket");
  // Room for bursts: datagrams the kernel discards from a full buffer would not show up in the
  // dropped count. The kernel may grant less than this.
  const int size = 8 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, so bind picks a free one, which portOf() reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("proxy bind");
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// The atomics are shared with the caller's thread. The addresses, behaviour and generator are set
// before the worker starts and belong to it from then on, without a lock.
struct LossyUdpProxy::State {
  int clientFacing = openSocket();
  int hostFacing = openSocket();
  sockaddr_in client;
  sockaddr_in host;
  Behaviour behaviour;
  std::atomic<double> loss{0};
  std::atomic<double> reorder{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> forwarded{0}, dropped{0};
  std::mt19937 random;
  struct Held {
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };
  // Ordered by due time, so begin() is the next to go; a multimap also accepts two copies due at
  // the same instant.
  std::multimap<Clock::time_point, Held> held;
  std::thread thread;

  ~State() {
    ::close(clientFacing);
    ::close(hostFacing);
  }

  // Draws from 0 up to but not including 1, so a share of 0 never happens and a share of 1 does
  // every time.
  double chance() { return std::uniform_real_distribution<double>(0, 1)(random); }

  void send(const Held& item) {
    ::sendto(item.fd, item.bytes.data(), item.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&item.to),
             sizeof(item.to));
    ++forwarded;
  }

  // Loss is decided once, before copying: with a loss of 0.1, a draw of 0.05 drops the datagram
  // and counts it once, while 0.3 lets it through.
  void route(int fd, const sockaddr_in& to, std::vector<std::uint8_t> bytes) {
    if (chance() < loss.load()) {
      ++dropped;
      return;
    }
    const int copies = chance() < behaviour.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Held item{fd, to, bytes};
      // Each copy draws for itself, so one may go now and its twin later. With a maxDelay of 20 ms
      // the delay is 1 to 20000 microseconds; a zero maxDelay turns holding off and keeps that
      // range valid.
      if (behaviour.maxDelay.count() > 0 && chance() < reorder.load()) {
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(behaviour.maxDelay).count())(random));
        held.emplace(Clock::now() + delay, std::move(item));
      } else {
        send(item);
      }
    }
  }

  void run() {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    while (!stop) {
      const auto now = Clock::now();
      while (!held.empty() && held.begin()->first <= now) {
        send(held.begin()->second);
        held.erase(held.begin());
      }
      // The short timeouts, 5 ms when idle and 1 ms with datagrams held, bound how late a held one
      // leaves and how long a stop goes unnoticed.
      pollfd fds[2] = {{clientFacing, POLLIN, 0}, {hostFacing, POLLIN, 0}};
      ::poll(fds, 2, held.empty() ? 5 : 1);
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & POLLIN)) continue;
        // The cap per round keeps a busy side from starving the other side and the held datagrams.
        for (int n = 0; n < 256; ++n) {
          const auto received = ::recv(fds[side].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          // Negative usually means the queue is drained. An empty datagram gives 0 and is still
          // forwarded.
          if (received < 0) break;
          std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + received);
          // From the device: on to the host through the host-facing socket, and back.
          if (side == 0) {
            route(hostFacing, host, std::move(bytes));
          } else {
            route(clientFacing, client, std::move(bytes));
          }
        }
      }
    }
  }
};

LossyUdpProxy::LossyUdpProxy(std::uint16_t clientPort, std::uint16_t hostPort, Behaviour behaviour)
    : state_(std::make_shared<State>()) {
  state_->client = loopback(clientPort);
  state_->host = loopback(hostPort);
  state_->behaviour = behaviour;
  state_->loss = behaviour.loss;
  state_->reorder = behaviour.reorder;
  state_->random.seed(behaviour.seed);
  // The worker starts last, once everything it reads without a lock is in place.
  state_->thread = std::thread([state = state_] { state->run(); });
}

LossyUdpProxy::~LossyUdpProxy() {
  // The flag must be set before the join, or the loop would not end. Datagrams still held then are
  // discarded unsent.
  state_->stop = true;
  state_->thread.join();
}

std::uint16_t LossyUdpProxy::clientFacingPort() const {
  return portOf(state_->clientFacing);
}
std::uint16_t LossyUdpProxy::hostFacingPort() const {
  return portOf(state_->hostFacing);
}
void LossyUdpProxy::setLoss(double loss) {
  state_->loss = loss;
}
void LossyUdpProxy::setReorder(double reorder) {
  // Has no effect when maxDelay was zero at construction, since nothing is held back then.
  state_->reorder = reorder;
}
std::uint64_t LossyUdpProxy::forwarded() const {
  return state_->forwarded;
}
std::uint64_t LossyUdpProxy::dropped() const {
  return state_->dropped;
}

}  // namespace kestrune::test
