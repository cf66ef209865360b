/*
 * Checks how a batch of parts is shared between the calling thread and its helpers. run() hands
 * each part to a callback together with a lane number, and returns once the parts are done. An
 * optional second callback, the errand, runs on the caller's thread. After stop() the same call
 * still completes, without helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/runtime/WorkerLanes.hpp"

using namespace kestrune::core;

// Each part runs once, on a lane no other thread holds at the same time (a
// lane's cipher context is not shared), and the caller's errand last sees
// every part done, on the caller's thread.
TEST(WorkerLanes, EveryPartRunsOnceOnALaneHeldByOneThreadAtATime) {
  // The caller has a lane of its own, hence helpers + 1. With 0 helpers there is one lane and no
  // sharing.
  for (const std::size_t helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    WorkerLanes workers(helpers);
    ASSERT_EQ(workers.lanes(), helpers + 1);
    for (int round = 0; round < 50; ++round) {
      constexpr std::size_t parts = 64;
      std::vector<std::atomic<int>> runs(parts);
      std::vector<std::atomic<bool>> laneHeld(workers.lanes());
      std::atomic<int> overlaps{0}, badLanes{0}, done{0};
      const auto caller = std::this_thread::get_id();
      int errands = 0, errandsElsewhere = 0, doneAtLastErrand = -1;
      workers.run(
          parts,
          [&](std::size_t lane, std::size_t part) {
            // Checked first, because a lane out of range would index past the end of laneHeld.
            if (lane >= workers.lanes()) {
              ++badLanes;
              return;
            }
            // exchange returns the previous value, so true means another thread is still inside
            // this lane.
            if (laneHeld[lane].exchange(true)) ++overlaps;
            // Long enough that helpers get a share.
            volatile std::uint64_t spin = 0;
            for (int i = 0; i < 2000; ++i) spin = spin + static_cast<std::uint64_t>(i);
            ++runs[part];
            ++done;
            laneHeld[lane] = false;
          },
          [&] {
            ++errands;
            if (std::this_thread::get_id() != caller) ++errandsElsewhere;
            doneAtLastErrand = done.load();
          });
      for (std::size_t part = 0; part < parts; ++part) ASSERT_EQ(runs[part].load(), 1) << part;
      EXPECT_EQ(overlaps.load(), 0);
      EXPECT_EQ(badLanes.load(), 0);
      EXPECT_GE(errands, 1);
      EXPECT_EQ(errandsElsewhere, 0);
      EXPECT_EQ(doneAtLastErrand, static_cast<int>(parts));
    }
  }
}

TEST(WorkerLanes, AfterStopTheCallerDoesEveryPartAlone) {
  WorkerLanes workers(2);
  workers.stop();
  // Stopping twice must be harmless.
  workers.stop();
  // Plain vectors without a lock are enough, since only the caller should run parts now, all on
  // lane 0.
  std::vector<std::size_t> lanes;
  std::vector<std::thread::id> threads;
  workers.run(10, [&](std::size_t lane, std::size_t) {
    lanes.push_back(lane);
    threads.push_back(std::this_thread::get_id());
  });
  EXPECT_EQ(lanes, std::vector<std::size_t>(10, 0));
  EXPECT_EQ(threads, std::vector<std::thread::id>(10, std::this_thread::get_id()));
}
