/*
 * Drives the state behind the support sheet. startNetworkCheck posts a path query to the main
 * queue, finishCheck turns its answer into loading or offline, and a timer turns a load that takes
 * too long into offline as well. Queued work holds only a weak pointer, so it neither keeps the
 * model alive nor touches a destroyed one.
 */
#include "host/support/SupportContactViewModel.hpp"

namespace kestrune {

std::shared_ptr<SupportContactViewModel> SupportContactViewModel::make(
    core::MainQueue& queue, std::shared_ptr<NetworkPathChecking> network, double loadTimeoutSeconds) {
  return std::shared_ptr<SupportContactViewModel>(
      new SupportContactViewModel(queue, std::move(network), loadTimeoutSeconds));
}

SupportContactViewModel::SupportContactViewModel(core::MainQueue& queue,
                                                 std::shared_ptr<NetworkPathChecking> network,
                                                 double loadTimeoutSeconds)
    : queue_(queue), network_(std::move(network)), loadTimeoutSeconds_(loadTimeoutSeconds) {}

void SupportContactViewModel::startNetworkCheck() {
  cancelPendingWork();
  setState(LoadState::checkingNetwork);
  // The counter moves on with each check and each cancel, so an older task still in the queue
  // fails the comparison even when checkPending_ is true again for a newer check.
  const auto generation = ++checkGeneration_;
  checkPending_ = true;
  std::weak_ptr<SupportContactViewModel> weak = weak_from_this();
  // The answer comes back as a task of its own, like the system's path
  // monitor's first update: the sheet shows the check before the page.
  queue_.post([weak, generation] {
    auto self = weak.lock();
    if (!self || !self->checkPending_ || generation != self->checkGeneration_) return;
    const bool satisfied = self->network_ && self->network_->hasUsablePath();
    self->finishCheck(satisfied);
  });
}

void SupportContactViewModel::finishCheck(bool satisfied) {
  checkPending_ = false;
  if (!satisfied) return setState(LoadState::networkOffline);
  // Set directly, not through setState, so that onChange runs once and finds the new token already
  // in place.
  state_ = LoadState::loading;
  ++reloadToken_;
  scheduleLoadTimeout();
  if (onChange) onChange();
}

void SupportContactViewModel::cancelPendingWork() {
  timeout_.cancel();
  timeout_ = {};
  checkPending_ = false;
  ++checkGeneration_;
}

void SupportContactViewModel::scheduleLoadTimeout() {
  timeout_.cancel();
  std::weak_ptr<SupportContactViewModel> weak = weak_from_this();
  timeout_ = queue_.postAfter(core::seconds(loadTimeoutSeconds_), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->timeout_ = {};
    if (self->state_ == LoadState::loading) self->setState(LoadState::networkOffline);
  });
}

void SupportContactViewModel::markFinished() {
  timeout_.cancel();
  timeout_ = {};
  // A page that finishes behind the offline notice stays hidden.
  if (state_ == LoadState::networkOffline) return;
  setState(LoadState::ready);
}

void SupportContactViewModel::markNetworkFailure() {
  // Also drops a check in progress, whose late answer would otherwise replace the offline notice
  // with loading.
  cancelPendingWork();
  setState(LoadState::networkOffline);
}

void SupportContactViewModel::setState(LoadState state) {
  if (state_ == state) return;
  state_ = state;
  if (onChange) onChange();
}

}  // namespace kestrune
