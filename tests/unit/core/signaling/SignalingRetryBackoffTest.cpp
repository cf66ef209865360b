/*
 * Checks the wait between signaling attempts: it doubles from one second to a cap of thirty, and a
 * long enough run or a success starts it over.
 */
#include <gtest/gtest.h>

#include "core/signaling/SignalingRetryBackoff.hpp"

using kestrune::core::SignalingRetryBackoff;
using Seconds = SignalingRetryBackoff::Duration;

TEST(SignalingRetryBackoff, QuickFailuresDoubleUpToThirtySeconds) {
  SignalingRetryBackoff backoff;
  const double expected[] = {1, 2, 4, 8, 16, 30, 30};
  for (const double wait : expected) EXPECT_EQ(backoff.afterFailure(Seconds(0.2)).count(), wait);
}

TEST(SignalingRetryBackoff, HealthyRunsAndSuccessReset) {
  SignalingRetryBackoff backoff;
  for (int i = 0; i < 5; ++i) backoff.afterFailure(Seconds(1));
  // A run of 30 seconds counts as healthy and restarts at 1; 29.9 does not, so doubling goes on.
  EXPECT_EQ(backoff.afterFailure(Seconds(30)).count(), 1);
  EXPECT_EQ(backoff.afterFailure(Seconds(29.9)).count(), 2);
  EXPECT_EQ(backoff.afterFailure(Seconds(1)).count(), 4);
  EXPECT_EQ(backoff.afterSuccess().count(), 0);
  EXPECT_EQ(backoff.afterFailure(Seconds(1)).count(), 1);
}
