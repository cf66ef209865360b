// The media task: ordering of stops and starts, stale requests, failed starts.
#include "tests/unit/host/model/HostModelMediaFixture.hpp"

namespace kestrune {
namespace {

using test::MediaFixture;

// Follows one request from queueing to announcement. handleStart only records it as pending,
// running the queue makes the task take it up and ask the engine to stop, the stop's completion
// issues the start, and the start's completion ends the task. The stream is ready only once the
// engine has also reported its configuration, so a finished start and a ready stream are checked
// apart.
TEST_F(MediaFixture, StartQueuesStopsStartsAndAnnouncesTheStream) {
  std::vector<std::string> journal;
  rig.capture->journal = &journal;
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  // Only queued: nothing touches the engine before the task runs.
  ASSERT_TRUE(test::inside(*model).pendingMedia());
  EXPECT_EQ(test::inside(*model).pendingMedia()->revision, test::inside(*model).mediaRevision());
  EXPECT_FALSE(test::inside(*model).captureOwner());
  EXPECT_TRUE(journal.empty());

  queue.runPending();
  // The stop is requested before the first start too, although this test has streamed nothing yet.
  EXPECT_EQ(journal, std::vector<std::string>{"capture.stop"});
  // Taking the request up moves it from pending to current, which leaves the pending slot free for
  // a newer request while this one waits.
  EXPECT_FALSE(test::inside(*model).pendingMedia());
  EXPECT_TRUE(test::inside(*model).currentMedia());
  rig.capture->finishStops();
  EXPECT_EQ(journal, (std::vector<std::string>{"capture.stop", "capture.start"}));
  // The owner is set as soon as the start is issued, before it completes, so a session that ends
  // during the start still has a run to take down.
  EXPECT_EQ(test::inside(*model).captureOwner(), std::optional(peerID));
  EXPECT_EQ(test::inside(*model).captureRevision(), test::inside(*model).mediaRevision());
  const auto& request = rig.capture->starts.back();
  EXPECT_EQ(request.display, 1u);
  EXPECT_EQ(request.viewport, (core::PixelSize{1280, 720}));
  EXPECT_EQ(request.encoderFPSLimit, 120);
  EXPECT_EQ(request.videoCodec, core::VideoCodec::h264);
  EXPECT_FALSE(request.audio);

  // Without an argument the start succeeds: the task ends and the request moves from current to
  // last, where later requests can be compared with it.
  rig.capture->finishStart();
  EXPECT_FALSE(test::inside(*model).hasMediaTask());
  EXPECT_FALSE(test::inside(*model).currentMedia());
  EXPECT_TRUE(test::inside(*model).lastMedia());
  EXPECT_FALSE(test::inside(*model).mediaReady());

  // The configuration is what makes the stream ready, fills in the status texts and sends
  // streamConfig to the device.
  rig.capture->outputs.configuration(configuration());
  EXPECT_TRUE(test::inside(*model).mediaReady());
  EXPECT_EQ(model->status(), "화면 공유 중");
  EXPECT_EQ(model->streamSize(), "1280 × 720");
  EXPECT_EQ(model->activeVideoCodec(), core::VideoCodec::h264);
  const auto configs = sentOf(core::MessageKind::streamConfig);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].stream, configuration());
}

TEST_F(MediaFixture, SameRequestRestartsNothingOnceStreaming) {
  stream();
  // An unchanged revision shows that the repeated viewport and start were dropped, since an
  // accepted request raises it by one.
  const auto revision = test::inside(*model).mediaRevision();
  test::inside(*model).handleViewport(peerID, viewportMessage({1280, 720}));
  test::inside(*model).handleStart(peerID, startMessage());
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision);
  EXPECT_FALSE(test::inside(*model).pendingMedia());
  EXPECT_TRUE(test::inside(*model).mediaReady());

  // A different viewport is a new request: the revision goes up and the old configuration is
  // discarded at once, before the task has touched the engine.
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision + 1);
  EXPECT_FALSE(test::inside(*model).mediaReady());
  EXPECT_FALSE(test::inside(*model).appliedConfiguration());
}

TEST_F(MediaFixture, OnlyTheNewestOfTheRequestsQueuedDuringAStopStarts) {
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  queue.runPending();  // the task now waits for the stop
  // Both viewports arrive while the first request is current. They share the one pending slot, so
  // 1024 × 768 replaces 800 × 600, which never reaches the engine.
  test::inside(*model).handleViewport(peerID, viewportMessage({800, 600}));
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  // Another identical request while one is pending is dropped.
  const auto revision = test::inside(*model).mediaRevision();
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision);

  rig.capture->finishStops();  // stale: a newer request waits; stop again for it
  EXPECT_TRUE(rig.capture->starts.empty());
  rig.capture->finishStops();
  ASSERT_EQ(rig.capture->starts.size(), 1u);
  EXPECT_EQ(rig.capture->starts[0].viewport, (core::PixelSize{1024, 768}));
  rig.capture->finishStart();
  EXPECT_EQ(test::inside(*model).lastMedia()->viewport, (core::PixelSize{1024, 768}));
  EXPECT_FALSE(test::inside(*model).hasMediaTask());
}

// The session goes away, or is replaced, at each of the task's waits.
struct StaleCase {
  // Becomes the suffix of the generated test name, so it must be unique among the cases and hold
  // only letters, digits or underscores.
  const char* name;
  bool duringStart;     // else during the stop
  bool newDeviceAfter;  // a second device takes the session and asks for a stream
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const StaleCase& c, std::ostream* out) {
  *out << c.name;
}

class MediaStaleness : public MediaFixture, public ::testing::WithParamInterface<StaleCase> {};

// Ends the session while the task waits for the engine, then completes that wait. Without a new
// device everything must end up stopped and unowned; with one, its request must be the one that
// runs. Neither path may show an error or send one.
TEST_P(MediaStaleness, EndedSessionNeverKeepsARun) {
  const auto& c = GetParam();
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  queue.runPending();
  // Completing the stop here makes the task issue the start, so the session then ends during the
  // start and not during the stop.
  if (c.duringStart) rig.capture->finishStops();
  ASSERT_EQ(rig.capture->pendingStarts.size(), c.duringStart ? 1u : 0u);

  channel->close();  // the device leaves; the session ends while the task waits
  EXPECT_FALSE(test::inside(*model).active());
  EXPECT_TRUE(test::inside(*model).hasMediaTask());  // the running task takes the stop on itself

  std::shared_ptr<test::FakeChannel> second;
  core::Uuid secondID;
  if (c.newDeviceAfter) {
    secondID = admit(second, {}, "192.168.1.31");
    // Display 2 and another viewport set this request apart from the departed device's, so the
    // checks below can tell whose start reached the engine.
    test::inside(*model).handleStart(secondID, startMessage(2, {1024, 768}));
  }

  if (c.duringStart) {
    rig.capture->finishStart();  // started for nobody: taken down at once
    ASSERT_EQ(rig.capture->pendingStops.size(), 1u);
  }
  // This completes the first stop in the cases that end during the stop, and the takedown of the
  // unwanted run in the cases that end during the start.
  rig.capture->finishStops();
  if (c.newDeviceAfter) {
    rig.capture->finishStops();  // the new device's own stop-then-start
    // Ending during the start leaves the departed device's start in the list, so the new one is
    // the second. Ending during the stop means the old request was never started, so the new one
    // is the first.
    ASSERT_EQ(rig.capture->starts.size(), c.duringStart ? 2u : 1u);
    EXPECT_EQ(rig.capture->starts.back().display, 2u);
    EXPECT_EQ(test::inside(*model).captureOwner(), std::optional(secondID));
    rig.capture->finishStart();
    EXPECT_EQ(test::inside(*model).lastMedia()->peerID, secondID);
  } else {
    EXPECT_EQ(rig.capture->starts.size(), c.duringStart ? 1u : 0u);
    EXPECT_FALSE(test::inside(*model).captureOwner());
    EXPECT_FALSE(test::inside(*model).lastMedia());
  }
  queue.runPending();
  EXPECT_FALSE(test::inside(*model).hasMediaTask());
  EXPECT_TRUE(rig.capture->pendingStops.empty());
  EXPECT_TRUE(rig.capture->pendingStarts.empty());
  EXPECT_FALSE(model->error());
  EXPECT_TRUE(sentOf(core::MessageKind::error).empty());
}

INSTANTIATE_TEST_SUITE_P(Waits, MediaStaleness,
                         ::testing::Values(StaleCase{"EndsDuringStop", false, false},
                                           StaleCase{"EndsDuringStart", true, false},
                                           StaleCase{"ReplacedDuringStop", false, true},
                                           StaleCase{"ReplacedDuringStart", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFixture, DestroyingTheModelMidStreamStopsTheRun) {
  stream();
  // Attached after stream() so that it records only what the teardown does.
  std::vector<std::string> journal;
  rig.capture->journal = &journal;
  // Destruction must both stop the engine and clear its callbacks, because a frame or error
  // delivered later would otherwise reach a model that no longer exists.
  model.reset();
  EXPECT_EQ(journal, std::vector<std::string>{"capture.stop"});
  EXPECT_FALSE(rig.capture->outputs.frame);
  EXPECT_FALSE(rig.capture->outputs.error);
  // The stop's completion finds nothing left to do.
  rig.capture->finishStops();
  queue.runPending();
}

// The start succeeds, but for a request that was replaced while it ran. The run is therefore not
// recorded as last, loses its owner and is stopped; the new request then goes through its own stop
// and start.
TEST_F(MediaFixture, RequestDuringStartStopsTheJustStartedRun) {
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  queue.runPending();
  rig.capture->finishStops();
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  rig.capture->finishStart();
  EXPECT_FALSE(test::inside(*model).lastMedia());
  EXPECT_FALSE(test::inside(*model).captureOwner());
  rig.capture->finishStops();  // the stale run
  rig.capture->finishStops();  // the new request's own stop
  ASSERT_EQ(rig.capture->starts.size(), 2u);
  EXPECT_EQ(rig.capture->starts[1].viewport, (core::PixelSize{1024, 768}));
}

// Here the task has already finished when the session ends, so closing the channel has to create
// one just for the stop. The next device's request waits behind it.
TEST_F(MediaFixture, EndedSessionWithoutTaskStopsThenAppliesTheNextDevicesStart) {
  stream();
  channel->close();
  EXPECT_TRUE(test::inside(*model).hasMediaTask());  // the stop after the session
  std::shared_ptr<test::FakeChannel> second;
  const auto secondID = admit(second, {}, "192.168.1.31");
  test::inside(*model).handleStart(secondID, startMessage());
  rig.capture->finishStops();
  queue.runPending();
  rig.capture->finishStops();
  // One start came from stream(), the other belongs to the second device.
  ASSERT_EQ(rig.capture->starts.size(), 2u);
  EXPECT_EQ(test::inside(*model).captureOwner(), std::optional(secondID));
}

TEST_F(MediaFixture, FailedStartIsShownAndSentWhileTheSessionStaysOpen) {
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  queue.runPending();
  rig.capture->finishStops();
  // A text passed to finishStart makes the start fail. The same text is shown on the host and sent
  // to the device, and capture ownership is released while the session stays usable.
  rig.capture->finishStart(std::string("Selected display is unavailable"));
  EXPECT_EQ(model->error(), std::optional<std::string>("Selected display is unavailable"));
  const auto errors = sentOf(core::MessageKind::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, std::optional<std::string>("Selected display is unavailable"));
  EXPECT_FALSE(errors[0].stream);
  EXPECT_EQ(channel->closes, 0);
  EXPECT_EQ(test::inside(*model).active(), std::optional(peerID));
  EXPECT_FALSE(test::inside(*model).captureOwner());
  EXPECT_FALSE(test::inside(*model).hasMediaTask());

  // The device may ask again, and the same request is not dropped as a duplicate.
  test::inside(*model).handleStart(peerID, startMessage());
  EXPECT_TRUE(test::inside(*model).pendingMedia());
}

TEST_F(MediaFixture, FailureOfAStaleStartIsNotReported) {
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  queue.runPending();
  rig.capture->finishStops();
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  // The failure belongs to a request already replaced, so its text is dropped. Nothing came up
  // that needs taking down: one stop leads to the next start, where a stale start that succeeded
  // needs two.
  rig.capture->finishStart(std::string("Invalid display or viewport size"));
  EXPECT_FALSE(model->error());
  EXPECT_TRUE(sentOf(core::MessageKind::error).empty());
  rig.capture->finishStops();
  EXPECT_EQ(rig.capture->starts.size(), 2u);
}

TEST_F(MediaFixture, ConfigurationCountsOnlyForTheCurrentRun) {
  admitSessionHolder();
  test::inside(*model).handleStart(peerID, startMessage());
  runTask(false);
  // Three configurations are refused in turn: one of another generation, one with an empty SPS,
  // and a valid one that arrives while a newer request is pending.
  auto stale = configuration();
  stale.generation += 1;  // not the engine's generation
  rig.capture->outputs.configuration(stale);
  auto invalid = configuration();
  invalid.sps.clear();
  rig.capture->outputs.configuration(invalid);
  EXPECT_FALSE(test::inside(*model).mediaReady());
  // A newer request waits: its own run announces itself later.
  test::inside(*model).handleViewport(peerID, viewportMessage({1024, 768}));
  rig.capture->outputs.configuration(configuration());
  EXPECT_FALSE(test::inside(*model).mediaReady());
  EXPECT_TRUE(sentOf(core::MessageKind::streamConfig).empty());
}

TEST_F(MediaFixture, CaptureErrorEndsTheOwnersSessionOnly) {
  stream();
  rig.capture->outputs.error("Video encoding failed (-12)");
  EXPECT_EQ(model->error(), std::optional<std::string>("Video encoding failed (-12)"));
  EXPECT_FALSE(test::inside(*model).active());
  EXPECT_EQ(channel->closes, 1);
  // The first error already ended the session, so nobody owns the capture any more and this one
  // must not replace the text shown.
  rig.capture->outputs.error("late");
  EXPECT_EQ(model->error(), std::optional<std::string>("Video encoding failed (-12)"));
}

}  // namespace
}  // namespace kestrune
