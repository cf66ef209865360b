// Bursts of records sealed and opened by the channels' record helpers: the wire
// and every check stay those of one record at a time, and closing during a
// burst leaves nothing running and nothing delivered after onClose.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <functional>
#include <vector>

#include "core/p2p/P2PControlRecord.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/p2p/P2PVideoFragment.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"
#include "tests/support/fakes/P2PUDPChannelTestAccess.hpp"

using namespace kestrune;
using namespace kestrune::core;
using Access = test::P2PUDPChannelTestAccess;

namespace {

constexpr std::size_t fragmentsPerFrame = 40;

// A frame whose bytes differ from every other frame's.
VideoPacket frameNumbered(std::uint32_t number) {
  VideoPacket frame{7, number == 1, 0.5 * number, Bytes(fragmentsPerFrame * P2PVideoFragment::fragmentSize)};
  for (std::size_t i = 0; i < frame.data.size(); ++i)
    frame.data[i] = static_cast<std::uint8_t>(i * 31 + number);
  return frame;
}

// The records of `frame` as the host would send it as frame `frameID`, sealed
// with the host's key and counters; called on the host's strand.
std::vector<Bytes> sealedByHost(P2PUDPChannel& host, const VideoPacket& frame, std::uint32_t frameID) {
  std::vector<Bytes> records;
  const std::size_t count = P2PVideoFragment::fragmentCountFor(frame.data.size());
  for (std::size_t index = 0; index < count; ++index) {
    P2PVideoFragment fragment;
    fragment.generation = frame.generation;
    fragment.frameID = frameID;
    fragment.fragmentIndex = static_cast<std::uint16_t>(index);
    fragment.fragmentCount = static_cast<std::uint16_t>(count);
    fragment.keyframe = frame.keyframe;
    fragment.pts = frame.pts;
    fragment.payload =
        ByteView(frame.data).subspan(index * P2PVideoFragment::fragmentSize, P2PVideoFragment::fragmentSize);
    Bytes plaintext;
    fragment.encode(plaintext);
    records.push_back(Access::sealRecordOnStrand(host, P2PDatagram::videoRecord, plaintext));
  }
  return records;
}

// Sends `burst` from a socket of its own while the device's strand is held, so
// that the device finds all of it waiting and takes it in a few large reads.
void sendWhileHeld(P2PUDPChannel& device, std::uint16_t port, const std::vector<Bytes>& burst) {
  auto socket = test::openLoopbackSocket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Access::run(device, [&](P2PUDPChannel&) {
    for (const auto& datagram : burst) {
      ::sendto(socket.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
    }
  });
}

// Seals a burst with the host's counters and sends it, all in one turn of the
// host's strand: a keepalive the host sent meanwhile would take a later counter,
// reach the device first and leave the burst's first records too old for its
// replay window.
void sealAndSendWhileHeld(P2PUDPChannel& host, P2PUDPChannel& device, std::uint16_t port,
                          const std::function<std::vector<Bytes>(P2PUDPChannel&)>& sealBurst) {
  Access::run(host, [&](P2PUDPChannel& self) { sendWhileHeld(device, port, sealBurst(self)); });
}

}  // namespace

TEST(P2PUDPChannelBursts, AForgedRecordAmongThoseOpenedAheadIsDroppedWhileItsNeighboursArrive) {
  test::P2PChannelPair pair;
  pair.buildDirect();
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(Access::hasRecordHelpers(*pair.client));
  const auto port = pair.client->localPort();
  std::vector<VideoPacket> frames;
  for (std::uint32_t id = 1; id <= 3; ++id) frames.push_back(frameNumbered(id));
  const auto before = pair.client->statistics();
  const auto openedBefore = Access::recordsOpenedAhead(*pair.client);
  std::size_t burstSize = 0;
  sealAndSendWhileHeld(*pair.host, *pair.client, port, [&](P2PUDPChannel& host) {
    std::vector<Bytes> records;
    for (std::uint32_t id = 1; id <= 3; ++id) {
      for (auto& record : sealedByHost(host, frames[id - 1], id)) records.push_back(std::move(record));
    }
    // Record 50 first arrives forged (a flipped ciphertext bit, its own
    // counter), then authentic a few records later; record 55 comes twice.
    std::vector<Bytes> burst;
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (k == 50) {
        Bytes forged = records[k];
        forged[30] ^= 0x01;
        burst.push_back(std::move(forged));
        continue;
      }
      burst.push_back(records[k]);
      if (k == 57) burst.push_back(records[50]);
      if (k == 60) burst.push_back(records[55]);
    }
    burstSize = burst.size();
    return burst;
  });

  ASSERT_TRUE(pair.pumpUntil([&] { return pair.clientRecorder.videos.size() == frames.size(); }));
  ASSERT_TRUE(pair.pumpUntil(
      [&] { return pair.client->statistics().datagramsReceived >= before.datagramsReceived + burstSize; }));
  pair.pumpFor(std::chrono::milliseconds(30));
  EXPECT_EQ(pair.clientRecorder.videos, frames);
  const auto after = pair.client->statistics();
  EXPECT_EQ(after.droppedUnauthenticated - before.droppedUnauthenticated, 1u);
  EXPECT_EQ(after.droppedReplayed - before.droppedReplayed, 1u);
  EXPECT_EQ(after.droppedMalformed - before.droppedMalformed, 0u);
  EXPECT_GE(Access::recordsOpenedAhead(*pair.client) - openedBefore, burstSize);
  EXPECT_EQ(pair.clientRecorder.closeCount, 0);
}

// A control record that breaks the stream closes the channel in the middle of
// a burst the helpers are opening: what came before it is delivered, nothing
// after it, and the keys the helpers use outlive their run (the sanitizer
// build would see them freed under a helper).
TEST(P2PUDPChannelBursts, ABrokenControlRecordInABurstClosesWithNothingDeliveredAfterIt) {
  test::P2PChannelPair pair;
  pair.buildDirect();
  ASSERT_TRUE(pair.connect());
  const auto port = pair.client->localPort();
  const auto first = frameNumbered(1);
  const auto second = frameNumbered(2);
  sealAndSendWhileHeld(*pair.host, *pair.client, port, [&](P2PUDPChannel& host) {
    std::vector<Bytes> burst = sealedByHost(host, first, 1);
    P2PControlRecord broken;
    broken.sequence = 1;
    broken.messageID = 1;
    broken.fragmentCount = 1;
    broken.chunk = {'n', 'o', 't', ' ', 'j', 's', 'o', 'n'};
    burst.push_back(Access::sealRecordOnStrand(host, P2PDatagram::controlRecord, broken.encode()));
    for (auto& record : sealedByHost(host, second, 2)) burst.push_back(std::move(record));
    return burst;
  });

  ASSERT_TRUE(pair.pumpUntil([&] { return pair.clientRecorder.closeCount > 0; }));
  pair.pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(pair.clientRecorder.closeReason, "잘못된 연결 데이터를 받았습니다.");
  EXPECT_EQ(pair.clientRecorder.events, (std::vector<std::string>{"ready", "video", "close"}));
  ASSERT_EQ(pair.clientRecorder.videos.size(), 1u);
  EXPECT_EQ(pair.clientRecorder.videos[0], first);
  EXPECT_FALSE(Access::hasRecordHelpers(*pair.client));
}

// Both ends go while frames of the largest size are sealed and opened: the
// device closes, the host is closed or let go (its last reference released
// while its strand seals). Each end that closes does so once and last; every
// completion of a closed host still comes, once.
TEST(P2PUDPChannelBursts, EndsClosedOrReleasedDuringABurstStopCleanly) {
  for (const bool releaseHost : {false, true}) {
    SCOPED_TRACE(releaseHost ? "host released" : "host closed");
    test::P2PChannelPair pair;
    pair.buildDirect();
    ASSERT_TRUE(pair.connect());
    constexpr int frames = 6;
    int completions = 0;
    for (int i = 0; i < frames; ++i) {
      pair.host->sendVideo(
          {1, i == 0, 0.1 * i, Bytes(P2PVideoFragment::maximumFrameBytes, static_cast<std::uint8_t>(i))},
          [&](bool) { ++completions; });
    }
    ASSERT_TRUE(pair.pumpUntil([&] { return pair.client->statistics().datagramsReceived > 200; }));
    pair.client->close();
    if (releaseHost) {
      pair.host.reset();
    } else {
      pair.host->close();
    }
    ASSERT_TRUE(pair.pumpUntil([&] {
      return pair.clientRecorder.closeCount > 0 &&
             (releaseHost || (pair.hostRecorder.closeCount > 0 && completions == frames));
    }));
    pair.pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(pair.clientRecorder.closeCount, 1);
    EXPECT_EQ(pair.clientRecorder.events.back(), "close");
    if (!releaseHost) {
      EXPECT_EQ(pair.hostRecorder.closeCount, 1);
      EXPECT_EQ(pair.hostRecorder.events.back(), "close");
      EXPECT_EQ(completions, frames);
      EXPECT_FALSE(Access::hasRecordHelpers(*pair.host));
    }
    EXPECT_FALSE(Access::hasRecordHelpers(*pair.client));
  }
}
