/*
 * Checks two controllers that turn timed reports into a level from 0 to 2. The adaptation
 * controller raises its level after a lasting run of slow sends and lowers it after a longer run
 * of fast ones. The safety controller follows a worse report at once but a better one only after
 * 15 seconds. Both keep state between calls, need times that do not go backwards, and return true
 * only when the level changes, so the tests mostly compare the times of those changes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/video/VideoAdaptationController.hpp"
#include "core/video/VideoSafetyController.hpp"

using namespace kestrune::core;

namespace {
struct Observation {
  double time;
  double metric;
};

// Feeds the observations and returns the times at which the level changed.
std::vector<double> changesAt(VideoAdaptationController& controller,
                              const std::vector<Observation>& observations) {
  std::vector<double> changes;
  for (const auto& o : observations) {
    if (controller.update(o.metric, false, o.time)) changes.push_back(o.time);
  }
  return changes;
}

// Gives evenly spaced observations with both ends included. The small tolerance keeps the last one
// when a step such as 0.1 adds up with rounding. The steps used here, 0.5, 1 and 3, add exactly,
// so the change times can be compared with ==.
std::vector<Observation> every(double step, double from, double to, double metric) {
  std::vector<Observation> out;
  for (double t = from; t <= to + 1e-9; t += step) out.push_back({t, metric});
  return out;
}

std::vector<Observation> concat(std::vector<Observation> a, const std::vector<Observation>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

TEST(VideoAdaptationController, LevelChangesFollowPersistentEvidence) {
  struct Case {
    const char* name;
    std::vector<Observation> observations;
    std::vector<double> changes;
    std::int64_t finalLevel;
  };
  // Above 0.1 s a send is slow, below 0.05 s it is fast, and both limits themselves are neutral.
  // In the first row slow sends from 0 raise the level at 2.0; the next raise waits until 7.0,
  // although the sends stay slow throughout. In the second, fast sends begin at 3 and lower it at
  // 18. In the third, the neutral 0.07 at 1.5 drops the run begun at 0, so the count starts again
  // at 2 and ends at 4.
  const Case cases[] = {
      {"slow sends raise at 2 s, again 5 s later, never past 2", every(0.5, 0, 20, 0.2), {2.0, 7.0}, 2},
      {"fast sends lower 15 s after they begin",
       concat(every(0.5, 0, 2, 0.2), every(1, 3, 20, 0.01)),
       {2.0, 18.0},
       0},
      {"a neutral observation breaks the run",
       concat(concat(every(0.5, 0, 1, 0.2), {{1.5, 0.07}}), every(0.5, 2, 4, 0.2)),
       {4.0},
       1},
      {"0.1 s and 0.05 s are neutral", concat(every(0.5, 0, 3, 0.1), every(0.5, 3.5, 20, 0.05)), {}, 0},
      {"observations 3 s apart never accumulate", every(3, 0, 30, 0.5), {}, 0},
      {"a gap of exactly 2.5 s keeps the evidence", {{0, 0.2}, {2.5, 0.2}}, {2.5}, 1},
      {"fast evidence at level 0 changes nothing", every(1, 0, 40, 0.0), {}, 0},
  };
  for (const auto& c : cases) {
    VideoAdaptationController controller;
    EXPECT_EQ(changesAt(controller, c.observations), c.changes) << c.name;
    EXPECT_EQ(controller.level, c.finalLevel) << c.name;
  }
}

TEST(VideoAdaptationController, EvidenceKeptAtTheTopLevel) {
  VideoAdaptationController controller;
  changesAt(controller, every(0.5, 0, 7, 0.2));
  ASSERT_EQ(controller.level, 2);
  // Already at 2: the slow run is kept, so a switch to fast starts fresh.
  EXPECT_FALSE(controller.update(0.2, false, 9.5));
  EXPECT_EQ(controller.evidenceKind, 1);
  EXPECT_EQ(controller.evidenceAt, 7.0);
}

TEST(VideoAdaptationController, InvalidInputChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  VideoAdaptationController controller;
  controller.update(0.2, false, 10);
  controller.update(0.2, false, 11);
  // A copy of the whole state, taken with a slow run open since 10, shows that a refused call
  // moves neither the last time nor the evidence.
  const VideoAdaptationController before = controller;
  struct Case {
    double metric;
    bool reset;
    double time;
  };
  // The first four rows have a bad time, 10.5 being earlier than the last accepted 11. The other
  // three have a valid time and a bad metric.
  const Case ignored[] = {{0.2, false, 10.5}, {0.2, false, -1}, {0.2, false, nan}, {0.2, false, inf},
                          {-0.1, false, 12},  {nan, false, 12}, {inf, false, 12}};
  for (const auto& c : ignored) {
    EXPECT_FALSE(controller.update(c.metric, c.reset, c.time));
    EXPECT_EQ(controller, before) << c.metric << " " << c.time;
  }

  // With reset any metric is accepted and only clears the evidence.
  EXPECT_FALSE(controller.update(nan, true, 12));
  EXPECT_EQ(controller.lastTime, 12.0);
  EXPECT_EQ(controller.evidenceAt, std::nullopt);
  EXPECT_EQ(controller.evidenceKind, 0);
  EXPECT_EQ(controller.level, 0);
  // The next slow run starts at the next observation.
  EXPECT_FALSE(controller.update(0.2, false, 12.5));
  // 12.5 plus 2 s gives 14.5. Had the run from 10 survived the reset, the call at 12.5 would
  // already have raised the level.
  EXPECT_TRUE(controller.update(0.2, false, 14.5));
}

TEST(VideoSafetyController, WorseAppliesAtOnceBetterAfterFifteenSeconds) {
  struct Step {
    std::int64_t level;
    double time;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> changes;
    std::int64_t finalLevel;
  };
  // One report per second, close enough together not to count as a gap.
  auto reports = [](std::int64_t level, double from, double to) {
    std::vector<Step> out;
    for (double t = from; t <= to; t += 1) out.push_back({level, t});
    return out;
  };
  auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // The wait runs from the first report of the lower level now being held: 0 from second 1 applies
  // at 16. In the second row the 1 at second 10 starts a new wait and the 0 at 11 another, which
  // ends at 26. The 3 s hole between 3 and 6 also starts over, giving 6 + 15 = 21. Repeating the
  // current level at 6 cancels the wait, so it starts at 7 and ends at 22.
  const Case cases[] = {
      {"recovery after 15 s", join({{{2, 0}}, reports(0, 1, 20)}), {0, 16}, 0},
      {"a different lower level restarts the wait, twice",
       join({{{2, 0}}, reports(0, 1, 9), {{1, 10}}, reports(0, 11, 30)}),
       {0, 26},
       0},
      {"a lower level held long enough", join({{{2, 0}}, reports(1, 1, 20)}), {0, 16}, 1},
      {"a gap restarts the wait", join({{{2, 0}}, reports(0, 1, 3), reports(0, 6, 25)}), {0, 21}, 0},
      {"the same level again cancels the wait",
       join({{{2, 0}}, reports(0, 1, 5), {{2, 6}}, reports(0, 7, 25)}),
       {0, 22},
       0},
      {"rising applies at once", {{1, 0}, {2, 1}, {2, 2}}, {0, 1}, 2},
      {"level 0 at level 0 changes nothing", reports(0, 0, 20), {}, 0},
  };
  for (const auto& c : cases) {
    VideoSafetyController controller;
    std::vector<double> changes;
    for (const auto& step : c.steps) {
      if (controller.update(step.level, step.time)) changes.push_back(step.time);
    }
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(controller.level, c.finalLevel) << c.name;
  }
}

TEST(VideoSafetyController, InvalidInputChangesNothing) {
  VideoSafetyController controller;
  controller.update(2, 5);
  // Opens a recovery wait, so the comparison with before also shows that ignored input neither
  // restarts nor cancels it.
  controller.update(0, 6);
  const VideoSafetyController before = controller;
  const std::pair<std::int64_t, double> ignored[] = {{3, 7},
                                                     {-1, 7},
                                                     {0, 5.5},
                                                     {0, -1},
                                                     {0, std::numeric_limits<double>::quiet_NaN()},
                                                     {0, std::numeric_limits<double>::infinity()}};
  for (const auto& [level, time] : ignored) {
    EXPECT_FALSE(controller.update(level, time));
    EXPECT_EQ(controller, before) << level << " " << time;
  }
}
