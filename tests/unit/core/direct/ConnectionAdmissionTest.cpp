#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/direct/ConnectionAdmission.hpp"

using kestrune::core::ConnectionAdmission;
using kestrune::core::seconds;

namespace {

const ConnectionAdmission::TimePoint kStart{std::chrono::hours(10)};

ConnectionAdmission::TimePoint at(double s) {
  return kStart + seconds(s);
}

}  // namespace

TEST(ConnectionAdmission, RaisesValuesBelowTheirMinimum) {
  ConnectionAdmission admission(0, 0, 0.5);
  EXPECT_EQ(admission.limit(), 1);
  EXPECT_EQ(admission.capacity(), 1);
  EXPECT_EQ(admission.window(), 1.0);
  ConnectionAdmission exact(-3, 5, 1.0);
  EXPECT_EQ(exact.limit(), 1);
  EXPECT_EQ(exact.window(), 1.0);
}

TEST(ConnectionAdmission, SlidingWindowPerSource) {
  struct Attempt {
    const char* key;
    double time;
    bool admitted;
  };
  // Host values: six per source within 60 s. Refusals are not recorded, so the
  // refused attempt at 6 s does not push back the admission at 60.5 s.
  const std::vector<Attempt> attempts = {
      {"a", 0, true},     {"a", 1, true},    {"a", 2, true},     {"a", 3, true},     {"a", 4, true},
      {"a", 5, true},     {"a", 6, false},   {"b", 6, true},     {"a", 59.9, false}, {"a", 60.0, true},
      {"a", 60.5, false}, {"a", 61.0, true}, {"a", 61.0, false},
  };
  ConnectionAdmission admission(6, 256, 60);
  for (const auto& attempt : attempts) {
    EXPECT_EQ(admission.admit(attempt.key, at(attempt.time)), attempt.admitted)
        << attempt.key << " at " << attempt.time;
  }
}

TEST(ConnectionAdmission, ExactlyOneWindowAfterAnAttemptItNoLongerCounts) {
  ConnectionAdmission admission(6, 256, 60);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(admission.admit("src", at(i)));
  EXPECT_FALSE(admission.admit("src", at(6)));
  EXPECT_TRUE(admission.admit("src", at(60.5)));
  EXPECT_FALSE(admission.admit("src", at(60.6)));
}

TEST(ConnectionAdmission, ARefusalSaysExactlyHowLongItHolds) {
  // Attempts at these times (limit 3 in 60 s); afterwards, how long a refusal
  // at `now` holds. Future-dated attempts hold it beyond one window.
  struct Case {
    std::vector<double> attempts;
    double now;
    double refusedFor;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},         {{0, 1}, 2, 0},        {{0, 1, 2}, 3, 57},      {{0, 1, 2}, 59.5, 0.5},
      {{0, 1, 2}, 60, 0}, {{0, 30, 30}, 45, 15}, {{100, 10, 20}, 50, 20},
  };
  for (const auto& test : cases) {
    ConnectionAdmission admission(3, 256, 60);
    for (const double time : test.attempts) ASSERT_TRUE(admission.admit("src", at(time)));
    const auto wait = admission.refusedFor("src", at(test.now));
    EXPECT_NEAR(std::chrono::duration<double>(wait).count(), test.refusedFor, 1e-6) << "now " << test.now;
    if (test.refusedFor == 0) continue;
    // Refused to the last moment of it, admitted right after.
    auto copy = admission;
    EXPECT_FALSE(copy.admit("src", at(test.now) + wait - std::chrono::milliseconds(1)));
    EXPECT_TRUE(admission.admit("src", at(test.now) + wait)) << "now " << test.now;
  }
}

TEST(ConnectionAdmission, FullTableEvictsTheQuietestSourceOnly) {
  ConnectionAdmission admission(6, 2, 60);
  ASSERT_TRUE(admission.admit("A", at(0)));
  ASSERT_TRUE(admission.admit("B", at(0.5)));
  ASSERT_TRUE(admission.admit("A", at(1)));  // A's latest is 1 s
  ASSERT_TRUE(admission.admit("B", at(2)));  // B's latest is 2 s
  // Known sources make nobody leave.
  EXPECT_TRUE(admission.admit("B", at(3)));
  EXPECT_TRUE(admission.admit("A", at(3.5)));
  EXPECT_EQ(admission.sourceCount(), 2u);
  // A (latest 3.5 s) is now more recent than B (3 s): C pushes out B.
  EXPECT_TRUE(admission.admit("C", at(4)));
  EXPECT_EQ(admission.sourceCount(), 2u);
  // B's three attempts were forgotten, so it gets six fresh ones; it pushes out
  // A (3.5 s), which is quieter than C (4 s).
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(admission.admit("B", at(5 + i * 0.1))) << i;
  EXPECT_FALSE(admission.admit("B", at(6)));
  EXPECT_TRUE(admission.admit("C", at(6)));
  EXPECT_EQ(admission.sourceCount(), 2u);
}

TEST(ConnectionAdmission, SourcesWhoseAttemptsAgedOutFreeTheirPlace) {
  ConnectionAdmission admission(1, 1, 10);
  ASSERT_TRUE(admission.admit("old", at(0)));
  EXPECT_FALSE(admission.admit("old", at(5)));
  // After the window, "new" takes the place without evicting anyone live,
  // and "old" (pruned) is admitted again once "new" ages out.
  EXPECT_TRUE(admission.admit("new", at(10)));
  EXPECT_EQ(admission.sourceCount(), 1u);
  EXPECT_TRUE(admission.admit("old", at(20)));
  EXPECT_EQ(admission.sourceCount(), 1u);
}

TEST(ConnectionAdmission, AttemptsDatedInTheFutureAreKept) {
  ConnectionAdmission admission(1, 4, 10);
  ASSERT_TRUE(admission.admit("x", at(100)));
  EXPECT_FALSE(admission.admit("x", at(0)));
}
