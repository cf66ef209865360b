/*
 * Checks the offer socket when no thread can be started for address discovery. Discovery must
 * still complete once, through the main queue and with an empty result, and the socket must remain
 * fit to hand over.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <system_error>

#include "host/reach/AsioP2POfferSocket.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

TEST(AsioP2POfferSocket, WithoutAThreadForSTUNTheDiscoveryLearnsNothingAndTheSocketStaysUsable) {
  test::ManualMainQueue queue;
  // Throws what std::thread itself throws when the system has no thread to give, so the socket
  // meets the failure at its real place.
  const core::ThreadStarter refusing([](core::ThreadStarter::Body) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto socket = AsioP2POfferSocket::open(queue, true, refusing);
  ASSERT_TRUE(socket);
  EXPECT_NE(socket->localPort(), 0);
  int completions = 0;
  std::optional<core::STUNDiscoveryResult> got;
  socket->discover({core::STUNServer{"127.0.0.1", 3478}}, 1.0, true, [&](core::STUNDiscoveryResult result) {
    ++completions;
    got = result;
  });
  EXPECT_EQ(completions, 0) << "told on the main queue, not on the caller's stack";
  queue.runPending();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(got, core::STUNDiscoveryResult{});
  // A second discovery is not tried; the channel still gets the socket.
  socket->discover({}, 1.0, true, [&](core::STUNDiscoveryResult) { ++completions; });
  queue.runPending();
  EXPECT_EQ(completions, 1);
  // Releasing passes ownership of the descriptor to the caller, so the test has to close it.
  const int descriptor = socket->releaseDescriptor();
  EXPECT_GE(descriptor, 0);
  if (descriptor >= 0) ::close(descriptor);
}

}  // namespace
}  // namespace kestrune
