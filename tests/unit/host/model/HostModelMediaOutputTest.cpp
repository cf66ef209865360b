// What reaches the device from a running capture: one video packet in flight,
// bounded sound, delivery feedback and the keyframe throttle.
#include "tests/unit/host/model/HostModelMediaFixture.hpp"

namespace kestrune {
namespace {

using test::MediaFixture;

TEST_F(MediaFixture, OneVideoPacketInFlightAndADroppedFrameForcesAKeyframe) {
  stream();
  rig.capture->outputs.frame(frame(true));
  ASSERT_EQ(videoSends.size(), 1u);
  EXPECT_TRUE(test::inside(*model).videoInFlight());
  // The first packet's completion is still open, so this frame is dropped. Later frames may build
  // on it, and the device could not decode them, hence the keyframe request.
  rig.capture->outputs.frame(frame());
  EXPECT_EQ(videoSends.size(), 1u);
  EXPECT_EQ(rig.capture->keyframeRequests, 1);

  videoSends[0](true);
  EXPECT_FALSE(test::inside(*model).videoInFlight());
  rig.capture->outputs.frame(frame(true));
  EXPECT_EQ(videoSends.size(), 2u);
  // The packet handed over is the engine's own record, unchanged.
  EXPECT_EQ(videoPackets.back(), frame(true));
}

TEST_F(MediaFixture, ChannelRefusingAtOnceFreesTheSlotInsideTheSend) {
  stream();
  // The completion now runs before submitVideo returns. If the model marked the slot taken only
  // after that call, the second frame would find it occupied and be dropped with a keyframe
  // request.
  answerVideoAtOnce = false;
  rig.capture->outputs.frame(frame(true));
  rig.capture->outputs.frame(frame());
  EXPECT_EQ(videoPackets.size(), 2u);
  EXPECT_EQ(rig.capture->keyframeRequests, 0);
  EXPECT_FALSE(test::inside(*model).videoInFlight());
}

TEST_F(MediaFixture, NothingOfARunIsForwardedBeforeItsConfigurationOrAfterANewRequest) {
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  // Left unannounced: the capture has started, but the device has no stream description to decode
  // with.
  runTask(false);
  rig.capture->outputs.frame(frame(true));
  EXPECT_TRUE(videoPackets.empty());
  rig.capture->outputs.configuration(configuration());
  // The queue is not run after the new request, so the old run must be shut out by the request
  // itself, not by a later stop.
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  rig.capture->outputs.frame(frame(true));
  EXPECT_TRUE(videoPackets.empty());
}

// Delivery feedback by peer kind, profile and outcome.
struct DeliveryCase {
  const char* name;
  bool adaptive;
  core::VideoQualityProfile profile;
  bool delivered;
  double sendSeconds;
  std::optional<double> fedToController;  // the sample the congestion controller gets
  // The send time the capture engine is told, for peers without adaptive video.
  std::optional<double> reportedToEngine;
};
// GoogleTest calls this to name the case in failure messages instead of dumping its bytes.
void PrintTo(const DeliveryCase& c, std::ostream* out) {
  *out << c.name;
}

class MediaDelivery : public MediaFixture, public ::testing::WithParamInterface<DeliveryCase> {};

// An adaptive peer's send feeds the congestion controller, and only under the automatic profile; a
// legacy peer's delivered send goes to the engine. No case feeds both.
TEST_P(MediaDelivery, FeedsTheRightController) {
  const auto& c = GetParam();
  stream([&](HostPeer& peer) {
    if (c.adaptive) adaptive(peer);
    peer.preferences.profile = c.profile;
  });
  rig.capture->outputs.frame(frame(true));
  const double handedAt = std::chrono::duration<double>(queue.now() - epoch).count();
  queue.advanceSeconds(c.sendSeconds);
  const double doneAt = std::chrono::duration<double>(queue.now() - epoch).count();
  // Copied after the clock has moved, so anything the wait itself changed is in the baseline and
  // only the completion is compared.
  const auto before = test::inside(*model).networkController();
  ASSERT_EQ(videoSends.size(), 1u);
  videoSends[0](c.delivered);

  auto expected = before;
  // Replays the expected sample on the copy with the controller's own rule, so the check covers
  // the sample and its time rather than the controller's arithmetic.
  if (c.fedToController) expected.update(*c.fedToController, false, doneAt);
  EXPECT_EQ(test::inside(*model).networkController(), expected);
  if (c.reportedToEngine) {
    ASSERT_EQ(rig.capture->deliveries.size(), 1u);
    EXPECT_NEAR(rig.capture->deliveries[0], doneAt - handedAt, 1e-9);
  } else {
    EXPECT_TRUE(rig.capture->deliveries.empty());
  }
}

using Profile = core::VideoQualityProfile;
// The failed adaptive send took 0.02 s but is fed as 0.101 s, just past the 0.1 s above which a
// packet counts as slow. A failure thus pushes towards congestion even when it came back quickly.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaDelivery,
    ::testing::Values(DeliveryCase{"AdaptiveAutomaticFailedCountsSlow", true, Profile::automatic, false, 0.02,
                                   0.101, std::nullopt},
                      DeliveryCase{"AdaptiveAutomaticDelivered", true, Profile::automatic, true, 0.03, 0.03,
                                   std::nullopt},
                      DeliveryCase{"AdaptiveResponsiveFeedsNothing", true, Profile::responsive, false, 0.3,
                                   std::nullopt, std::nullopt},
                      DeliveryCase{"AdaptiveSharpFeedsNothing", true, Profile::sharp, true, 0.3, std::nullopt,
                                   std::nullopt},
                      DeliveryCase{"LegacyDeliveredGoesToTheEngine", false, Profile::automatic, true, 0.04,
                                   std::nullopt, 0.04},
                      DeliveryCase{"LegacyFailedIsNotReported", false, Profile::automatic, false, 0.04,
                                   std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFixture, CompletionOfASupersededStreamFreesTheSlotButMeasuresNothing) {
  stream(adaptive);
  rig.capture->outputs.frame(frame(true));
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  const auto before = test::inside(*model).networkController();
  queue.advanceSeconds(0.02);
  // In the current stream this failure would feed 0.101 s; here it must only free the slot, or the
  // next stream could send no video.
  videoSends[0](false);
  EXPECT_FALSE(test::inside(*model).videoInFlight());
  EXPECT_EQ(test::inside(*model).networkController(), before);
}

TEST_F(MediaFixture, SlowDeliveriesRaiseTheLevelAndReplan) {
  stream(adaptive);
  const auto revision = test::inside(*model).mediaRevision();
  // Failed sends count as slow; two seconds of them raise the congestion level.
  for (int i = 0; i < 30 && test::inside(*model).networkController().level == 0; ++i) {
    rig.capture->outputs.frame(frame(true));
    queue.advanceSeconds(0.1);
    videoSends.back()(false);
  }
  EXPECT_EQ(test::inside(*model).networkController().level, 1);
  EXPECT_GT(test::inside(*model).mediaRevision(), revision);
  // Either state will do: the replanned request may be waiting or already taken up by the media
  // task.
  ASSERT_TRUE(test::inside(*model).pendingMedia() || test::inside(*model).currentMedia());
}

struct SoundCase {
  const char* name;
  core::AudioCodec codec;
  std::size_t bytes;  // of one packet
  std::size_t fit;    // packets of that size within a second on the way
};
void PrintTo(const SoundCase& c, std::ostream* out) {
  *out << c.name;
}

class MediaSound : public MediaFixture, public ::testing::WithParamInterface<SoundCase> {};

// A second of sound may be on its way, whatever the packets' size: after a
// stall of the main thread the sound recorded meanwhile arrives at once, and
// none of its packets' completions can have come back yet.
TEST_P(MediaSound, BoundedByTheLengthOfSoundOnItsWay) {
  const auto& c = GetParam();
  model->setAllowSystemAudio(true);
  stream([](HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.wantsAudio = true;
  });
  auto packet = sound(c.codec);
  packet.samples = core::Bytes(c.bytes, 0);
  // One packet more than fits; with fit = 100 the loop sends 101 and the last is dropped.
  for (std::size_t i = 0; i <= c.fit; ++i) rig.capture->outputs.audio(packet);
  EXPECT_EQ(audioSends.size(), c.fit);
  EXPECT_EQ(test::inside(*model).audioInFlightCount(), c.fit);
  EXPECT_EQ(test::inside(*model).audioPacketsDropped(), 1u);
  // Delivered or not, a completion frees its place.
  audioSends[0](false);
  EXPECT_EQ(test::inside(*model).audioInFlightCount(), c.fit - 1);
  // Takes the freed place, so the drop count stays at one.
  rig.capture->outputs.audio(packet);
  EXPECT_EQ(audioSends.size(), c.fit + 1);
  EXPECT_EQ(test::inside(*model).audioPacketsDropped(), 1u);
}

// The limit goes by duration, not by count or bytes. At 48 kHz and 4 bytes a frame, 16,384 bytes
// last 85.3 ms: eleven make 939 ms and a twelfth would reach 1,024 ms. For 4,096 bytes, 46 packets
// make 981 ms and a 47th would reach 1,003 ms. A hundred packets of 10 ms fill the second exactly,
// so the full second is still allowed.
INSTANTIATE_TEST_SUITE_P(
    Codecs, MediaSound,
    ::testing::Values(SoundCase{"AACELDTenMilliseconds", core::AudioCodec::aacELD, 200, 100},
                      // 4096 frames: 85 ms each, eleven make 0.94 s.
                      SoundCase{"PCM16LargestBuffers", core::AudioCodec::pcm16, 16'384, 11},
                      // 1024 frames: 21.3 ms each.
                      SoundCase{"PCM16CaptureBuffers", core::AudioCodec::pcm16, 4096, 46}),
    [](const auto& info) { return std::string(info.param.name); });

// Sound needs all three at once; each case clears one of them.
struct SoundRefusal {
  const char* name;
  bool allowed;
  bool sessionFeatures;
  bool wants;
};
void PrintTo(const SoundRefusal& c, std::ostream* out) {
  *out << c.name;
}

class MediaSoundRefused : public MediaFixture, public ::testing::WithParamInterface<SoundRefusal> {};

TEST_P(MediaSoundRefused, IsDropped) {
  const auto& c = GetParam();
  model->setAllowSystemAudio(c.allowed);
  stream([&](HostPeer& peer) {
    peer.supportsSessionFeatures = c.sessionFeatures;
    peer.wantsAudio = c.wants;
  });
  rig.capture->outputs.audio(sound(core::AudioCodec::pcm16));
  EXPECT_TRUE(audioSends.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaSoundRefused,
                         ::testing::Values(SoundRefusal{"NotAllowed", false, true, true},
                                           SoundRefusal{"NoSessionFeatures", true, false, true},
                                           SoundRefusal{"NotWanted", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFixture, KeyframeRequestsAreThrottledOnTheMediaClock) {
  stream();
  // This request is forwarded and starts the interval. The one 0.1 s later is swallowed, and the
  // one 0.25 s after it goes through.
  test::inside(*model).handleKeyframeRequest(peerID);
  queue.advanceSeconds(0.1);
  test::inside(*model).handleKeyframeRequest(peerID);
  EXPECT_EQ(rig.capture->keyframeRequests, 1);
  queue.advanceSeconds(0.15);
  test::inside(*model).handleKeyframeRequest(peerID);
  EXPECT_EQ(rig.capture->keyframeRequests, 2);

  // A peer that does not own the running capture is ignored without a close.
  std::shared_ptr<test::FakeChannel> other;
  // Long enough for the throttle to have run out, so it cannot be what stops the request below.
  queue.advanceSeconds(1);
  // Not admit(), which would make this peer the session holder; it is only accepted here.
  const auto otherID = [&] {
    other = std::make_shared<test::FakeChannel>();
    test::inside(*model).acceptConnection({other, "192.168.1.31"}, false);
    for (const auto& [id, peer] : test::inside(*model).peers()) {
      if (id != peerID) return id;
    }
    return core::Uuid{};
  }();
  test::inside(*model).handleKeyframeRequest(otherID);
  EXPECT_EQ(rig.capture->keyframeRequests, 2);
  EXPECT_EQ(other->closes, 0);
}

}  // namespace
}  // namespace kestrune
