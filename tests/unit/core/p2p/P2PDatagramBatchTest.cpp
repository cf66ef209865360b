#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "core/p2p/P2PDatagramBatch.hpp"
#include "core/p2p/P2PReceiveBuffer.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"

using namespace kestrune;
using namespace kestrune::core;

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// Datagrams of the given sizes, each filled with a byte of its own.
std::vector<Bytes> datagrams(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    out.emplace_back(sizes[i], static_cast<std::uint8_t>(i * 7 + 1));
  return out;
}

std::size_t sendAll(P2PDatagramBatch& batch, const std::vector<Bytes>& all, int fd, std::uint16_t port) {
  std::size_t whole = 0;
  for (const auto& datagram : all) {
    std::copy(datagram.begin(), datagram.end(), batch.append(datagram.size()));
    if (batch.full()) whole += batch.send(fd, loopback(port));
  }
  return whole + batch.send(fd, loopback(port));
}

// Everything `fd` receives within a short wait, split into datagrams.
std::vector<Bytes> receiveAll(P2PReceiveBuffer& buffer, int fd, std::size_t expected) {
  std::vector<Bytes> out;
  while (out.size() < expected) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 2000) <= 0) break;
    while (const auto received = buffer.receive(fd)) {
      for (std::size_t i = 0; i < received->count(); ++i) {
        const auto datagram = received->datagram(i);
        out.emplace_back(datagram.begin(), datagram.end());
      }
    }
  }
  return out;
}

}  // namespace

// Whatever way the kernel carries a batch (segmented or one message at a time)
// and whether or not the receiver takes coalesced runs, the receiver gets the
// same datagrams, in order, each with its own bytes.
TEST(P2PDatagramBatch, ArrivesAsTheSameDatagramsInOrder) {
  const std::vector<std::vector<std::size_t>> cases = {
      std::vector<std::size_t>(200, 1146),                           // a frame's run, over several batches
      {1146, 1146, 1146, 552},                                       // the last one shorter
      {97, 1146, 1146, 25, 1096, 1096, 1096, 11, 4126, 42, 42, 42},  // sizes that end runs early
      {60'000},                                                      // one large datagram
  };
  for (const bool coalescing : {false, true}) {
    for (const auto& sizes : cases) {
      auto sender = test::openLoopbackSocket();
      auto receiver = test::openLoopbackSocket();
      if (coalescing) P2PReceiveBuffer::enableCoalescing(receiver.fd());
      const auto sent = datagrams(sizes);
      P2PDatagramBatch batch;
      EXPECT_EQ(sendAll(batch, sent, sender.fd(), receiver.localPort()), sent.size());
      EXPECT_TRUE(batch.empty());
      EXPECT_TRUE(batch.segmenting()) << "loopback takes segmented sends";
      P2PReceiveBuffer buffer;
      const auto received = receiveAll(buffer, receiver.fd(), sent.size());
      ASSERT_EQ(received.size(), sent.size()) << sizes.size() << " datagrams, coalescing " << coalescing;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        // A datagram over the channel's limit is cut to it, as a plain read into
        // a buffer of that size would.
        const std::size_t kept = std::min(sent[i].size(), P2PReceiveBuffer::maximumDatagramBytes);
        EXPECT_EQ(received[i], Bytes(sent[i].begin(), sent[i].begin() + kept)) << i;
      }
    }
  }
}

TEST(P2PDatagramBatch, ADatagramTheKernelRefusesDoesNotHoldBackTheRest) {
  auto sender = test::openLoopbackSocket();
  auto receiver = test::openLoopbackSocket();
  // 70,000 bytes fit no UDP datagram; the ones around it still go.
  const auto sent = datagrams({500, 70'000, 500, 500});
  P2PDatagramBatch batch;
  EXPECT_EQ(sendAll(batch, sent, sender.fd(), receiver.localPort()), 3u);
  P2PReceiveBuffer buffer;
  const auto received = receiveAll(buffer, receiver.fd(), 3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], sent[0]);
  EXPECT_EQ(received[1], sent[2]);
  EXPECT_EQ(received[2], sent[3]);
}

// A frame's records laid out in place as one run, less one the sealer could
// not fill, and sent in two parts: the others arrive whole and in order.
TEST(P2PDatagramBatch, ARunLaidOutInPlaceGoesOutInPartsWithoutTheOneTakenOut) {
  for (const bool coalescing : {false, true}) {
    SCOPED_TRACE(coalescing);
    auto sender = test::openLoopbackSocket();
    auto receiver = test::openLoopbackSocket();
    if (coalescing) P2PReceiveBuffer::enableCoalescing(receiver.fd());
    const auto all = datagrams({1146, 1146, 1146, 1146, 1146, 552});
    P2PDatagramBatch batch;
    std::uint8_t* run = batch.appendRun(all.size(), 1146, 552);
    for (std::size_t i = 0; i < all.size(); ++i) std::copy(all[i].begin(), all[i].end(), run + i * 1146);
    batch.erase(1);
    ASSERT_EQ(batch.count(), all.size() - 1);
    EXPECT_EQ(batch.sendPart(sender.fd(), loopback(receiver.localPort()), 0, 3), 3u);
    EXPECT_EQ(batch.sendPart(sender.fd(), loopback(receiver.localPort()), 3, 5), 2u);
    EXPECT_EQ(batch.count(), all.size() - 1);
    P2PReceiveBuffer buffer;
    const auto received = receiveAll(buffer, receiver.fd(), all.size() - 1);
    EXPECT_EQ(received, (std::vector<Bytes>{all[0], all[2], all[3], all[4], all[5]}));
  }
}
