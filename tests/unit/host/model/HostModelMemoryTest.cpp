#include <gtest/gtest.h>

#include "tests/unit/host/model/HostModelMediaFixture.hpp"

namespace kestrune {
namespace {

using test::MediaFixture;
using namespace std::chrono_literals;

// The allocator keeps what a session's encoders and frame buffers freed; the
// host gives it back once the session's capture has stopped and nothing else
// started in the meantime.
TEST_F(MediaFixture, FreedMemoryGoesBackOnceTheEndedSessionsCaptureStopped) {
  stream();
  model->endSession();
  queue.runPending();
  queue.advance(5s);
  EXPECT_EQ(memoryReturns, 0) << "the capture has not reported stopped yet";
  rig.capture->finishStops();
  queue.runPending();
  queue.advance(900ms);
  EXPECT_EQ(memoryReturns, 0);
  queue.advance(200ms);
  EXPECT_EQ(memoryReturns, 1);
  queue.advance(10s);
  EXPECT_EQ(memoryReturns, 1);
}

TEST_F(MediaFixture, ANewSessionWithinTheSecondKeepsItsMemory) {
  stream();
  model->endSession();
  queue.runPending();
  rig.capture->finishStops();
  queue.runPending();
  admitSessionHolder();
  queue.advance(2s);
  EXPECT_EQ(memoryReturns, 0);
}

}  // namespace
}  // namespace kestrune
