/*
 * Drives the support page's view model through its load states with a hand-run queue and a
 * scripted network answer. Starting a check shows checkingNetwork; running the queue then leads to
 * loading under a new token, or to networkOffline. From loading, a finish leads to ready, while a
 * failure or the time-out leads to the notice. Time moves only when a test advances the queue, so
 * the states in between can be examined.
 */
#include <gtest/gtest.h>

#include <memory>

#include "host/support/SupportContactViewModel.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using State = SupportContactViewModel::LoadState;

class ScriptedNetwork final : public NetworkPathChecking {
 public:
  bool up = true;
  int checks = 0;
  bool hasUsablePath() override {
    ++checks;
    return up;
  }
};

// Members are built in declaration order, and model is made from queue and network, so both must
// stay above it.
struct Fixture : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<ScriptedNetwork> network = std::make_shared<ScriptedNetwork>();
  std::shared_ptr<SupportContactViewModel> model = SupportContactViewModel::make(queue, network);
  int changes = 0;
  void SetUp() override {
    model->onChange = [this] { ++changes; };
  }
};

TEST_F(Fixture, CheckThenLoadWithANewTokenAndTimeOutAfterTenSeconds) {
  const auto token = model->reloadToken();
  model->startNetworkCheck();
  EXPECT_EQ(model->state(), State::checkingNetwork);
  queue.runPending();
  EXPECT_EQ(model->state(), State::loading);
  EXPECT_NE(model->reloadToken(), token);
  // 9.9 seconds fall just short of the limit; the further 0.2 make 10.1 and fire the time-out.
  queue.advanceSeconds(9.9);
  EXPECT_EQ(model->state(), State::loading);
  queue.advanceSeconds(0.2);
  EXPECT_EQ(model->state(), State::networkOffline);
  // A page that finishes behind the notice stays hidden.
  model->markFinished();
  EXPECT_EQ(model->state(), State::networkOffline);
}

TEST_F(Fixture, FinishingInTimeStopsTheTimeOutAndFailuresShowTheNotice) {
  model->startNetworkCheck();
  queue.runPending();
  queue.advanceSeconds(9);
  model->markFinished();
  EXPECT_EQ(model->state(), State::ready);
  // This is 39 seconds after loading began, so a time-out left running would have shown the
  // notice.
  queue.advanceSeconds(30);
  EXPECT_EQ(model->state(), State::ready);
  model->markFinished();
  EXPECT_EQ(model->state(), State::ready);
  model->markNetworkFailure();
  EXPECT_EQ(model->state(), State::networkOffline);

  // Retry: a new check, a new token, a new time-out.
  const auto token = model->reloadToken();
  model->startNetworkCheck();
  EXPECT_EQ(model->state(), State::checkingNetwork);
  queue.runPending();
  EXPECT_EQ(model->state(), State::loading);
  EXPECT_NE(model->reloadToken(), token);
  model->markNetworkFailure();
  EXPECT_EQ(model->state(), State::networkOffline);
  // The failure also took the retry's time-out off the queue.
  EXPECT_EQ(queue.scheduledCount(), 0u);
}

TEST_F(Fixture, NoPathMeansTheNoticeAtOnceAndCancelledWorkChangesNothing) {
  network->up = false;
  model->startNetworkCheck();
  queue.runPending();
  EXPECT_EQ(model->state(), State::networkOffline);
  EXPECT_EQ(queue.scheduledCount(), 0u);

  // The sheet leaves while checking: the answer is dropped.
  network->up = true;
  model->startNetworkCheck();
  model->cancelPendingWork();
  queue.runPending();
  // Cancelling drops the work but does not put the state back.
  EXPECT_EQ(model->state(), State::checkingNetwork);

  // The sheet leaves while loading: the time-out never fires.
  model->startNetworkCheck();
  queue.runPending();
  ASSERT_EQ(model->state(), State::loading);
  model->cancelPendingWork();
  queue.advanceSeconds(20);
  EXPECT_EQ(model->state(), State::loading);

  // A second check replaces the first: only one answer counts.
  const int checks = network->checks;
  model->startNetworkCheck();
  model->startNetworkCheck();
  queue.runPending();
  EXPECT_EQ(network->checks, checks + 1);
}

TEST_F(Fixture, AGoneModelIgnoresItsPendingWork) {
  model->startNetworkCheck();
  model.reset();
  queue.runPending();
  queue.advanceSeconds(20);
  // The zero covers startNetworkCheck as well: starting this first check must not report a change
  // either.
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace kestrune
