// Stream requests from the device, the media request they make, and the
// adaptation tick that plans them again.
#include <algorithm>

#include "core/video/AdaptiveVideoPlan.hpp"
#include "tests/unit/host/model/HostModelMediaFixture.hpp"

namespace kestrune {
namespace {

using test::MediaFixture;
using Profile = core::VideoQualityProfile;

// A legacy peer has neither session features nor adaptive video, sessionOnly has the first,
// adaptive has both.
enum class PeerKind { legacy, sessionOnly, adaptive };

struct StartCase {
  const char* name;
  PeerKind kind;
  // Applied to an otherwise valid start, so each case tests a single change.
  std::function<void(core::Message&)> edit;
  bool accepted;
};
void PrintTo(const StartCase& c, std::ostream* out) {
  *out << c.name;
}

class StartChecks : public MediaFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartChecks, CloseOrQueue) {
  const auto& c = GetParam();
  admitSessionHolder([&](HostPeer& peer) {
    peer.supportsSessionFeatures = c.kind != PeerKind::legacy;
    peer.supportsAdaptiveVideo = c.kind == PeerKind::adaptive;
  });
  auto message = startMessage();
  c.edit(message);
  test::inside(*model).handleStart(peerID, message);
  // A refused start closes the channel once and leaves nothing pending. The queue is not run, so
  // an accepted one is still waiting when it is checked.
  EXPECT_EQ(channel->closes, c.accepted ? 0 : 1);
  EXPECT_EQ(test::inside(*model).pendingMedia().has_value(), c.accepted);
}

// Zero leaves the dimension or the rate unspecified, which a peer with session features but no
// adaptive video may not do.
core::VideoPreferences preferences(std::int64_t dimension, std::int64_t fps) {
  return {Profile::automatic, true, dimension, fps};
}
core::ClientVideoLimits limits(std::optional<std::int64_t> fps, std::optional<std::int64_t> thermal) {
  return {fps, thermal, false};
}

// Many cases sit on the edges of the accepted ranges. A viewport side may be 2 to 8192, so widths
// of 1 and 8193 are refused; a frame rate limit may reach 120, but 0 and 121 are refused; a
// thermal state may reach 3, but -1 and 4 are refused. Preferences need session features, and
// client limits need adaptive video. An empty capability list from a legacy peer is refused too:
// its presence counts, not its content.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartChecks,
    ::testing::Values(
        StartCase{"ViewportTooThin", PeerKind::legacy,
                  [](auto& m) {
                    m.viewport = core::PixelSize{1, 600};
                  },
                  false},
        StartCase{"ViewportTooWide", PeerKind::legacy,
                  [](auto& m) {
                    m.viewport = core::PixelSize{8193, 600};
                  },
                  false},
        StartCase{"SmallestViewport", PeerKind::legacy,
                  [](auto& m) {
                    m.viewport = core::PixelSize{2, 2};
                  },
                  true},
        StartCase{"LargestViewport", PeerKind::legacy,
                  [](auto& m) {
                    m.viewport = core::PixelSize{8192, 8192};
                  },
                  true},
        StartCase{"NoViewport", PeerKind::legacy, [](auto& m) { m.viewport.reset(); }, false},
        StartCase{"UnlistedDisplay", PeerKind::legacy, [](auto& m) { m.displayID = 9; }, false},
        StartCase{"NoDisplay", PeerKind::legacy, [](auto& m) { m.displayID.reset(); }, false},
        StartCase{"PreferencesWithoutSession", PeerKind::legacy,
                  [](auto& m) { m.preferences = preferences(1920, 30); }, false},
        StartCase{"LegacyPreferences", PeerKind::sessionOnly,
                  [](auto& m) { m.preferences = preferences(3840, 60); }, true},
        StartCase{"UnspecifiedNeedsAdaptive", PeerKind::sessionOnly,
                  [](auto& m) { m.preferences = preferences(0, 0); }, false},
        StartCase{"AdaptivePreferences", PeerKind::adaptive,
                  [](auto& m) { m.preferences = preferences(0, 120); }, true},
        StartCase{"LimitsWithoutAdaptive", PeerKind::sessionOnly,
                  [](auto& m) { m.clientVideoLimits = limits(60, 0); }, false},
        StartCase{"ZeroFrameRate", PeerKind::adaptive, [](auto& m) { m.clientVideoLimits = limits(0, 0); },
                  false},
        StartCase{"FrameRateAbove120", PeerKind::adaptive,
                  [](auto& m) { m.clientVideoLimits = limits(121, 0); }, false},
        StartCase{"NegativeThermal", PeerKind::adaptive,
                  [](auto& m) { m.clientVideoLimits = limits(60, -1); }, false},
        StartCase{"ThermalAbove3", PeerKind::adaptive, [](auto& m) { m.clientVideoLimits = limits(60, 4); },
                  false},
        StartCase{"HighestLimits", PeerKind::adaptive, [](auto& m) { m.clientVideoLimits = limits(120, 3); },
                  true},
        StartCase{"CapabilitiesWithoutSession", PeerKind::legacy,
                  [](auto& m) { m.capabilities = std::vector<std::string>{}; }, false},
        StartCase{"AudioWithoutSession", PeerKind::legacy, [](auto& m) { m.audioEnabled = true; }, false},
        StartCase{"ThirtyThreeCapabilities", PeerKind::sessionOnly,
                  [](auto& m) { m.capabilities = std::vector<std::string>(33, "x"); }, false},
        StartCase{"OversizedCapability", PeerKind::sessionOnly,
                  [](auto& m) { m.capabilities = std::vector<std::string>{std::string(65, 'x')}; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFixture, CapabilitiesOnlyNarrowHEVC) {
  admitSessionHolder([](HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.supportsHEVC = true;
    peer.supportsHEVC444 = true;
  });
  auto message = startMessage();
  // The peer could do both, but hevc-444-v1 is missing here, so plain HEVC is chosen.
  message.capabilities = std::vector<std::string>{"session-v2", "hevc-v1"};
  test::inside(*model).handleStart(peerID, message);
  EXPECT_EQ(test::inside(*model).pendingMedia()->videoCodec, core::VideoCodec::hevc);
  // Now hevc-v1 is missing. Naming the 4:4:4 variant alone leaves both flags off.
  message.capabilities = std::vector<std::string>{"session-v2", "hevc-444-v1"};
  test::inside(*model).handleStart(peerID, message);
  EXPECT_FALSE(test::inside(*model).peers().at(peerID).supportsHEVC);
  EXPECT_FALSE(test::inside(*model).peers().at(peerID).supportsHEVC444);
  // The peer's flags were narrowed by the earlier starts and a later list cannot widen them, so
  // H.264 is what remains.
  message.capabilities = std::vector<std::string>{"hevc-v1", "hevc-444-v1"};
  test::inside(*model).handleStart(peerID, message);
  EXPECT_EQ(test::inside(*model).pendingMedia()->videoCodec, core::VideoCodec::h264);
}

// A device that never states its wishes is streamed as a new device is: the
// capture gets the default preferences, not zeros its planner refuses.
TEST_F(MediaFixture, AStartWithoutPreferencesUsesTheDefaults) {
  admitSessionHolder([](HostPeer& peer) { peer.supportsSessionFeatures = true; });
  test::inside(*model).handleStart(peerID, startMessage());
  ASSERT_TRUE(test::inside(*model).pendingMedia());
  // Checked twice, in the pending request and in what the engine is started with, so a loss in
  // between would show.
  EXPECT_EQ(test::inside(*model).pendingMedia()->preferences, core::VideoPreferences::defaultPreferences());
  runTask();
  ASSERT_EQ(rig.capture->starts.size(), 1u);
  EXPECT_EQ(rig.capture->starts[0].preferences, core::VideoPreferences::defaultPreferences());
}

TEST_F(MediaFixture, ChangingTheProfileStartsTheCongestionHistoryOver) {
  stream(adaptive);
  rig.capture->outputs.frame(frame(true));
  // The short time does not matter: a failed send is fed as slow, which moves the controller off
  // its initial state.
  queue.advanceSeconds(0.05);
  videoSends[0](false);  // feeds the controller
  const auto fed = test::inside(*model).networkController();
  // Without this the comparisons below could pass on a controller that was never fed.
  ASSERT_NE(fed, core::VideoAdaptationController{});
  auto message = startMessage();
  message.preferences = core::VideoPreferences::defaultPreferences();  // same profile
  test::inside(*model).handleStart(peerID, message);
  EXPECT_EQ(test::inside(*model).networkController(), fed);
  // Only the profile differs from the start before, so it alone causes the reset.
  message.preferences->profile = Profile::sharp;
  test::inside(*model).handleStart(peerID, message);
  EXPECT_EQ(test::inside(*model).networkController(), core::VideoAdaptationController{});
}

TEST_F(MediaFixture, ViewportNeedsAStartAndCarriesNothingElse) {
  admitSessionHolder();
  // No start has come yet, so there is no stream whose size could change, and the channel is
  // closed.
  test::inside(*model).handleViewport(peerID, viewportMessage({800, 600}));
  EXPECT_EQ(channel->closes, 1);

  // A new channel, whose close count begins at zero; the 1 below is its own close.
  admitSessionHolder(adaptive);
  test::inside(*model).handleStart(peerID, startMessage());
  auto message = viewportMessage({800, 600});
  // An adaptive peer may send preferences with a start, so the refusal comes from the message
  // kind, not from the peer.
  message.preferences = core::VideoPreferences::defaultPreferences();
  test::inside(*model).handleViewport(peerID, message);
  EXPECT_EQ(channel->closes, 1);
}

TEST_F(MediaFixture, RequestCarriesTheNegotiatedCodecsSoundAndPlan) {
  // Off for the first request: the audio codec is still negotiated, but no sound is asked for and
  // the device's wish is not kept.
  model->setAllowSystemAudio(false);
  admitSessionHolder([](HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.supportsHEVC = true;
    peer.supportsHEVC444 = true;
    peer.supportsAudioAACELD = true;
  });
  auto message = startMessage();
  message.audioEnabled = true;
  test::inside(*model).handleStart(peerID, message);
  const auto& request = *test::inside(*model).pendingMedia();
  EXPECT_EQ(request.videoCodec, core::VideoCodec::hevc444);
  EXPECT_EQ(request.audioCodec, core::AudioCodec::aacELD);
  EXPECT_FALSE(request.audio);  // sound forwarding is off
  EXPECT_FALSE(request.plan);   // not an adaptive peer
  EXPECT_FALSE(test::inside(*model).peers().at(peerID).wantsAudio);

  // Allowing sound is not enough by itself; the start is sent again so that the wish is recorded
  // this time.
  model->setAllowSystemAudio(true);
  test::inside(*model).handleStart(peerID, message);
  EXPECT_TRUE(test::inside(*model).pendingMedia()->audio);
}

TEST_F(MediaFixture, AdaptivePeerGetsThePlannersPlanAndLosesAVanishedDisplay) {
  conditions = {std::nullopt, 0, false};
  admitSessionHolder(adaptive);
  test::inside(*model).handleStart(peerID, startMessage(2, {1280, 720}));
  const auto& peer = test::inside(*model).peers().at(peerID);
  // Calls the planner directly with display 2's size and 60 Hz, so the test checks what the model
  // passes in, not the planner's own arithmetic.
  const auto expected = core::AdaptiveVideoPlan::plan(2560, 1440, {1280, 720}, std::nullopt, 60.0, conditions,
                                                      0, 0, 120, peer.preferences);
  ASSERT_TRUE(test::inside(*model).pendingMedia()->plan);
  EXPECT_EQ(test::inside(*model).pendingMedia()->plan, expected);
  EXPECT_EQ(test::inside(*model).pendingMedia()->host, conditions);

  // The session's display goes. The refreshed list arrives through the queue, and the next replan
  // then finds its display gone: the session is ended instead of moving to display 1.
  rig.capture->displayList.pop_back();
  test::inside(*model).handleScreenParametersChange();
  queue.runPending();
  ASSERT_EQ(test::inside(*model).displays().size(), 1u);
  test::inside(*model).replanMedia();
  EXPECT_EQ(channel->closes, 1);
  EXPECT_FALSE(test::inside(*model).active());
}

// ---- The adaptation tick --------------------------------------------------

TEST_F(MediaFixture, TickLeavesLegacyPeersAlone) {
  stream();
  // Thermal state 3 with low power would raise the safety level for an adaptive peer. Several
  // ticks pass in the two seconds, and the legacy peer's run stays untouched.
  conditions = {std::nullopt, 3, true};
  const auto revision = test::inside(*model).mediaRevision();
  queue.advanceSeconds(2.0);
  EXPECT_EQ(test::inside(*model).safetyController(), core::VideoSafetyController{});
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision);
}

TEST_F(MediaFixture, CriticalMacRaisesSafetyAtOnceAndRecoversSlowly) {
  stream(adaptive);
  const auto revision = test::inside(*model).mediaRevision();
  queue.advanceSeconds(1.0);  // quiet ticks change nothing
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision);

  // Thermal state 3 goes straight to level 2 within half a second, and causes exactly one replan.
  conditions = {std::nullopt, 3, false};
  queue.advanceSeconds(0.5);
  EXPECT_EQ(test::inside(*model).safetyController().level, 2);
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision + 1);
  EXPECT_EQ(test::inside(*model).pendingMedia()->safety, 2);
  runTask();
  const auto replanned = test::inside(*model).mediaRevision();

  // Recovery waits for a long calm spell. After 14 s the level is still 2; after 15.5 s it is 0,
  // and the stream has been planned again. A short dip in temperature therefore does not make the
  // quality swing.
  conditions = {std::nullopt, 0, false};
  queue.advanceSeconds(14.0);
  EXPECT_EQ(test::inside(*model).safetyController().level, 2);
  queue.advanceSeconds(1.5);
  EXPECT_EQ(test::inside(*model).safetyController().level, 0);
  EXPECT_GT(test::inside(*model).mediaRevision(), replanned);
}

struct SafetyCase {
  const char* name;
  core::ClientVideoLimits mac;
  // Empty when the device has reported no limits.
  std::optional<core::ClientVideoLimits> device;
  std::int64_t level;
};
void PrintTo(const SafetyCase& c, std::ostream* out) {
  *out << c.name;
}

class SafetyLevels : public MediaFixture, public ::testing::WithParamInterface<SafetyCase> {};

TEST_P(SafetyLevels, CombineBothEnds) {
  const auto& c = GetParam();
  conditions = c.mac;
  admitSessionHolder([&](HostPeer& peer) {
    adaptive(peer);
    peer.clientLimits = c.device;
  });
  // The clock does not move, so the level is in place with the start itself and does not wait for
  // a tick.
  test::inside(*model).handleStart(peerID, startMessage());
  EXPECT_EQ(test::inside(*model).safetyController().level, c.level);
}

// Each end is rated on its own and the worse one counts. Thermal state 2 or low power gives 1,
// state 3 gives 2, and the two do not add up: state 1 with low power stays at 1. In the last case
// the Mac's state 3 gives 2 and the device's state 2 gives 1, so the level is 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyLevels,
    ::testing::Values(
        SafetyCase{"Nominal", {std::nullopt, 0, false}, std::nullopt, 0},
        SafetyCase{"MacUnknownLowPower", {std::nullopt, std::nullopt, true}, std::nullopt, 1},
        SafetyCase{"MacFairLowPower", {std::nullopt, 1, true}, std::nullopt, 1},
        SafetyCase{"MacSerious", {std::nullopt, 2, false}, std::nullopt, 1},
        SafetyCase{"MacCritical", {std::nullopt, 3, false}, std::nullopt, 2},
        SafetyCase{"DeviceLowPower", {std::nullopt, 0, false}, core::ClientVideoLimits{60, 0, true}, 1},
        SafetyCase{"DeviceSerious", {std::nullopt, 0, false}, core::ClientVideoLimits{60, 2, false}, 1},
        SafetyCase{"DeviceCritical", {std::nullopt, 0, false}, core::ClientVideoLimits{60, 3, false}, 2},
        SafetyCase{
            "DeviceKeepsMacCritical", {std::nullopt, 3, false}, core::ClientVideoLimits{60, 2, false}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct AgeCase {
  const char* name;
  Profile profile;
  double age;
  bool fed;
};
void PrintTo(const AgeCase& c, std::ostream* out) {
  *out << c.name;
}

class InFlightAge : public MediaFixture, public ::testing::WithParamInterface<AgeCase> {};

// A packet whose completion is long in coming would otherwise leave the controller without a
// sample; the tick feeds it the age so far.
TEST_P(InFlightAge, FeedsCongestionOnlyWhenSlowAndAutomatic) {
  const auto& c = GetParam();
  stream([&](HostPeer& peer) {
    adaptive(peer);
    peer.preferences.profile = c.profile;
  });
  rig.capture->outputs.frame(frame(true));
  queue.advanceSeconds(c.age);  // stays before the timer's first tick
  const auto before = test::inside(*model).networkController();
  test::inside(*model).adaptationTick();
  auto expected = before;
  if (c.fed) {
    const double now = std::chrono::duration<double>(queue.now() - epoch).count();
    expected.update(c.age, false, now);
  }
  EXPECT_EQ(test::inside(*model).networkController(), expected);
  // Guards against an update that leaves the controller as it was, which the comparison above
  // would not notice.
  EXPECT_EQ(test::inside(*model).networkController() != before, c.fed);
}

// The limit is exclusive: 0.1 s is not slow yet, 0.15 s is. Responsive and sharp get no sample
// even at 0.3 s, just as with completions.
INSTANTIATE_TEST_SUITE_P(Cases, InFlightAge,
                         ::testing::Values(AgeCase{"AutomaticExactlyAtTheLimit", Profile::automatic, 0.1,
                                                   false},
                                           AgeCase{"AutomaticSlow", Profile::automatic, 0.15, true},
                                           AgeCase{"ResponsiveSlow", Profile::responsive, 0.3, false},
                                           AgeCase{"SharpSlow", Profile::sharp, 0.3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFixture, MacConditionsAloneReplanOnlyWhenAStreamWasPlanned) {
  // The device already forces level 2; the Mac entering low power moves no level.
  admitSessionHolder([](HostPeer& peer) {
    adaptive(peer);
    peer.clientLimits = core::ClientVideoLimits{60, 3, false};
  });
  // The device's state 3 gives 2 and the Mac's low power only 1, so the level cannot show this
  // change.
  conditions = {std::nullopt, 0, true};
  queue.advanceSeconds(0.5);
  EXPECT_EQ(test::inside(*model).safetyController().level, 2);
  EXPECT_FALSE(test::inside(*model).pendingMedia());  // nothing asked for yet: nothing planned

  // Back to normal before the start, so that the stream's plan is made without low power.
  conditions = {std::nullopt, 0, false};
  test::inside(*model).handleStart(peerID, startMessage());
  runTask();
  const auto revision = test::inside(*model).mediaRevision();
  queue.advanceSeconds(1.0);
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision);

  // The Mac entering low power: the running stream was planned without it, so
  // it is planned again, now naming low power among its limits.
  conditions = {std::nullopt, 0, true};
  queue.advanceSeconds(0.5);
  EXPECT_EQ(test::inside(*model).safetyController().level, 2);
  // The level stayed the same, so this one replan comes from the changed conditions alone.
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision + 1);
  const auto replanned = test::inside(*model).currentMedia();
  ASSERT_TRUE(replanned);
  ASSERT_TRUE(replanned->plan);
  const auto& reasons = replanned->plan->reasons;
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), core::VideoLimitReason::lowPower), reasons.end());
}

TEST_F(MediaFixture, SwitchingSoundOffMidStreamReplansAndForgetsTheWish) {
  // A recording waits between runs only while sound may be forwarded.
  EXPECT_FALSE(rig.capture->soundKeptReady) << "sound forwarding starts off";
  // Switched on before the stream, or the first request would carry no sound.
  model->setAllowSystemAudio(true);
  EXPECT_TRUE(rig.capture->soundKeptReady);
  stream([](HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.wantsAudio = true;
  });
  ASSERT_TRUE(test::inside(*model).lastMedia()->audio);
  // Takes effect within the call: the recording is no longer kept ready and a request without
  // sound waits, before the queue runs.
  model->setAllowSystemAudio(false);
  EXPECT_FALSE(rig.capture->soundKeptReady);
  ASSERT_TRUE(test::inside(*model).pendingMedia());
  EXPECT_FALSE(test::inside(*model).pendingMedia()->audio);
  // Completes that soundless run, so the request pending at the end comes from the new start.
  runTask();
  const auto revision = test::inside(*model).mediaRevision();
  // On again: nothing changes until the device asks for sound anew.
  model->setAllowSystemAudio(true);
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision);
  auto message = startMessage();
  message.audioEnabled = true;
  test::inside(*model).handleStart(peerID, message);
  ASSERT_TRUE(test::inside(*model).pendingMedia());
  EXPECT_TRUE(test::inside(*model).pendingMedia()->audio);
}

}  // namespace
}  // namespace kestrune
