// The router socket on a real loopback socket, with the io_context run by
// hand: a send never touches the socket on the caller's thread, and what was
// sent before the socket went still leaves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "host/reach/portmap/AsioGatewayDatagramSocket.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

// The router's end: a UDP socket on 127.0.0.1.
struct Router {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  sockaddr_in last{};

  Router() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Router() { ::close(fd); }

  std::vector<std::vector<std::uint8_t>> pending() {
    std::vector<std::vector<std::uint8_t>> out;
    std::uint8_t buffer[64];
    for (;;) {
      socklen_t length = sizeof last;
      const auto n =
          ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&last), &length);
      if (n < 0) return out;
      out.emplace_back(buffer, buffer + n);
    }
  }
  void answer(const std::vector<std::uint8_t>& datagram) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&last), sizeof last);
  }
};

// Runs what the io_context has, until the kernel has had its moment.
void settle(boost::asio::io_context& io) {
  for (int i = 0; i < 20; ++i) {
    io.restart();
    io.poll();
    ::usleep(1000);
  }
}

TEST(AsioGatewayDatagramSocket, SendsInOrderBeforeItReturnsWhileTheReadGoesOn) {
  boost::asio::io_context io;
  test::ManualMainQueue queue;
  Router router;
  std::vector<std::vector<std::uint8_t>> received;
  auto socket = std::make_unique<AsioGatewayDatagramSocket>(io, queue);
  const auto local = socket->open("127.0.0.1", router.port,
                                  [&](const std::string&, std::uint16_t, std::vector<std::uint8_t> datagram) {
                                    received.push_back(std::move(datagram));
                                  });
  ASSERT_EQ(local, "127.0.0.1");

  // Sent before send() returns, in order, with the read already waiting on
  // the I/O thread's object.
  settle(io);
  socket->send({1, 2, 3});
  socket->send({4});
  EXPECT_EQ(router.pending(), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4}}));

  // Answers come to the main queue while the read goes on.
  router.answer({9, 9});
  settle(io);
  queue.runPending();
  EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{{9, 9}}));

  // A last datagram, then the socket goes and the runtime stops at once: the
  // datagram has left all the same.
  socket->send({7});
  socket.reset();
  io.stop();
  EXPECT_EQ(router.pending(), (std::vector<std::vector<std::uint8_t>>{{7}}));
  router.answer({8});
  settle(io);
  queue.runPending();
  EXPECT_EQ(received.size(), 1u) << "nothing arrives after the socket went";
}

}  // namespace
}  // namespace kestrune
