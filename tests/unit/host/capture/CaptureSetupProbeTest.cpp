/*
 * Runs the capture setup probe against fakes and checks which state it answers: not granted,
 * relaunch required or ready. Each test sets up the fakes first, then calls the fixture's probe(),
 * which starts a run and drains the manual queue so that the callback can fill the shared answer.
 * An answer still empty after that means the probe is waiting for a frame, a stream stop or its
 * time-out, which the tests then supply by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "host/capture/CaptureSetupProbe.hpp"
#include "tests/support/fakes/FakeScreenCapturer.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

class CaptureSetupProbeTest : public ::testing::Test {
 protected:
  CaptureSetupProbeTest() { capturer->content.displays = {CaptureDisplay{7, 0, 0, 1920, 1080, 60.0, true}}; }

  void probe() {
    // Clears the previous run's state, so a probe that never calls back cannot pass on an old
    // answer.
    answer.reset();
    prober.probe([this](ScreenCaptureProbeState state) { answer = state; });
    queue.runPending();
  }

  const ScreenCaptureProbeState relaunch =
      ScreenCaptureProbeState::relaunchRequired(CaptureSetupProbe::relaunchMessage);
  test::ManualMainQueue queue;
  std::shared_ptr<test::FakeScreenCaptureAccess> access = std::make_shared<test::FakeScreenCaptureAccess>();
  std::shared_ptr<test::FakeScreenCapturer> capturer = std::make_shared<test::FakeScreenCapturer>(queue);
  // Must stay declared after queue, access and capturer: members are initialised in declaration
  // order, and this one takes all three.
  CaptureSetupProbe prober{queue, access, capturer};
  std::optional<ScreenCaptureProbeState> answer;
};

TEST_F(CaptureSetupProbeTest, NotGrantedWithoutAskingForContent) {
  access->granted = false;
  probe();
  EXPECT_EQ(answer, ScreenCaptureProbeState::notGranted());
  EXPECT_EQ(capturer->contentRequests, 0);
}

TEST_F(CaptureSetupProbeTest, FailuresBeforeAnyFrameAskForARelaunch) {
  capturer->content.displays.clear();
  probe();
  EXPECT_EQ(answer, relaunch);

  // Each step undoes the previous failure before setting its own, so only one cause is active per
  // probe.
  capturer->content.displays = {CaptureDisplay{7, 0, 0, 1920, 1080, 60.0, true}};
  capturer->contentError = PlatformError{"gone"};
  probe();
  EXPECT_EQ(answer, relaunch);

  capturer->contentError.reset();
  capturer->makeStreamError = PlatformError{"no output"};
  probe();
  EXPECT_EQ(answer, relaunch);

  capturer->makeStreamError.reset();
  capturer->startError = PlatformError{"refused"};
  probe();
  EXPECT_EQ(answer, relaunch);
}

TEST_F(CaptureSetupProbeTest, ReadyOnTheFirstCompleteFrameOfATinyStream) {
  probe();
  ASSERT_EQ(capturer->streams.size(), 1u);
  auto& stream = *capturer->streams[0];
  EXPECT_EQ(stream.display.id, 7u);
  EXPECT_EQ(stream.configuration.width, 160);
  EXPECT_EQ(stream.configuration.height, 90);
  EXPECT_EQ(stream.configuration.fps, 15);
  EXPECT_EQ(stream.configuration.queueDepth, 1);
  EXPECT_FALSE(stream.configuration.showsCursor);
  stream.deliverPicture(1.0, FrameStatus::idle);
  stream.deliverPicture(1.1, FrameStatus::blank);
  queue.runPending();
  EXPECT_FALSE(answer);
  // Still inside the time-out, which the next test places between 1.99 and 2.01 seconds.
  queue.advanceSeconds(1.5);
  stream.deliverPicture(1.2, FrameStatus::complete);
  queue.runPending();
  EXPECT_EQ(answer, ScreenCaptureProbeState::ready());
  EXPECT_TRUE(stream.stopped);
  // The cancelled time-out changes nothing afterwards.
  queue.advanceSeconds(5);
  EXPECT_EQ(answer, ScreenCaptureProbeState::ready());
}

TEST_F(CaptureSetupProbeTest, TimeOutOrStreamStopAskForARelaunchOnce) {
  probe();
  auto& stream = *capturer->streams[0];
  queue.advanceSeconds(1.99);
  EXPECT_FALSE(answer);
  queue.advanceSeconds(0.02);
  EXPECT_EQ(answer, relaunch);
  EXPECT_TRUE(stream.stopped);
  answer.reset();
  // With the answer cleared, a late complete frame would show up here as a second callback.
  stream.sink.onFrame(
      ScreenFrame{FrameStatus::complete, 3.0, FrameImage::make(FramePixelFormat::i420, 160, 90)});
  queue.runPending();
  EXPECT_FALSE(answer);

  probe();
  // The second probe made its own stream, hence index 1.
  capturer->streams[1]->sink.onStopped("stream died");
  queue.runPending();
  EXPECT_EQ(answer, relaunch);
}

}  // namespace
}  // namespace kestrune
