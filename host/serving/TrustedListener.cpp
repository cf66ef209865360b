/*
 * Runs one listener at a time and keeps a replacement from starting until the previous one has let
 * go. start() bundles the factory and callbacks into an Attempt, which either runs at once or
 * waits in pendingStart_ while a listener retires. Reports and connections carry the listener they
 * came from and count only if it is still current_. stop() moves current_ to retiring_, and
 * finishRetiring() then launches the waiting attempt. current_ and retiring_ are thus not both
 * set.
 */
#include "host/serving/TrustedListener.hpp"

namespace kestrune {

std::shared_ptr<TrustedListener> TrustedListener::make(core::MainQueue& queue) {
  return std::shared_ptr<TrustedListener>(new TrustedListener(queue));
}

TrustedListener::~TrustedListener() {
  cancellationTimeout_.cancel();
  // Handlers are cleared before cancel(), so that the cancelled report finds nobody to call.
  if (current_) {
    current_->stateHandler = nullptr;
    current_->connectionHandler = nullptr;
    current_->cancel();
  }
  if (retiring_) {
    retiring_->stateHandler = nullptr;
    retiring_->cancel();
  }
  pendingStart_.reset();
}

void TrustedListener::setPhase(Phase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  if (onPhaseChange) onPhaseChange(phase);
}

void TrustedListener::start(Factory makeListener, ConnectionCallback onConnection, Callback onReady,
                            Callback onWaiting, Callback onFailure) {
  // With a listener already current the call is ignored, and the new callbacks are dropped. During
  // a retirement a later start() replaces the waiting attempt.
  if (current_) return;
  setPhase(Phase::starting);
  auto attempt =
      std::make_shared<Attempt>(Attempt{std::move(makeListener), std::move(onConnection), std::move(onReady),
                                        std::move(onWaiting), std::move(onFailure)});
  if (retiring_) {
    // The port is still held by the listener being retired: run when it is gone.
    pendingStart_ = std::move(attempt);
    return;
  }
  attemptStart(attempt);
}

void TrustedListener::attemptStart(const std::shared_ptr<Attempt>& attempt) {
  auto made =
      attempt->makeListener ? attempt->makeListener() : core::Unexpected{std::string("no listener factory")};
  // No listener became current, so there is nothing to retire and onFailure may call start() again
  // at once.
  if (!made) {
    setPhase(Phase::failed);
    if (attempt->onFailure) attempt->onFailure();
    return;
  }
  auto listener = std::move(*made);
  current_ = listener;
  std::weak_ptr<TrustedListener> weakSelf = weak_from_this();
  std::weak_ptr<NetworkListener> weakListener = listener;
  // The listener owns this handler, so it refers to itself weakly; the attempt is held strongly,
  // which keeps the callbacks alive as long as the handlers are installed.
  listener->connectionHandler = [weakSelf, weakListener, attempt](IncomingConnection connection) {
    auto self = weakSelf.lock();
    auto listener = weakListener.lock();
    if (!self || !listener) {
      if (connection.channel) connection.channel->close();
      return;
    }
    self->handleNewConnection(listener, *attempt, std::move(connection));
  };
  listener->stateHandler = [weakSelf, weakListener, attempt](NetworkListener::State state) {
    auto self = weakSelf.lock();
    auto listener = weakListener.lock();
    if (self && listener) self->handleStateChange(listener, *attempt, state);
  };
  listener->start();
}

void TrustedListener::handleNewConnection(const std::shared_ptr<NetworkListener>& listener,
                                          const Attempt& attempt, IncomingConnection connection) {
  if (listener == current_ && phase_ == Phase::ready && attempt.onConnection) {
    attempt.onConnection(std::move(connection));
    return;
  }
  if (connection.channel) connection.channel->close();
}

void TrustedListener::handleStateChange(const std::shared_ptr<NetworkListener>& listener,
                                        const Attempt& attempt, NetworkListener::State state) {
  if (listener != current_) return;
  switch (state) {
    case NetworkListener::State::waiting:
      // Repeats of a state are dropped, but a change back is not: ready, waiting, ready calls
      // onReady twice.
      if (phase_ != Phase::waiting) {
        setPhase(Phase::waiting);
        if (attempt.onWaiting) attempt.onWaiting();
      }
      break;
    case NetworkListener::State::ready:
      if (phase_ != Phase::ready) {
        setPhase(Phase::ready);
        if (attempt.onReady) attempt.onReady();
      }
      break;
    case NetworkListener::State::failed:
    case NetworkListener::State::cancelled: {
      auto onFailure = attempt.onFailure;  // the attempt may go with the listener
      // Stopping comes before onFailure so that the callback can call start(): current_ is empty
      // by then, and the new attempt waits in pendingStart_ until the failed listener is retired.
      // A cancelled report from a current listener was not requested through stop(), so it counts
      // as a failure too.
      stop(true);
      if (onFailure) onFailure();
      break;
    }
    case NetworkListener::State::setup:
      break;
  }
}

void TrustedListener::stop(bool failed) {
  pendingStart_.reset();
  setPhase(failed ? Phase::failed : Phase::stopped);
  // While a listener is retiring there is no current one; the call then only drops the waiting
  // start and sets the phase, and the retirement goes on.
  if (!current_) return;
  auto listener = std::move(current_);
  current_.reset();
  retiring_ = listener;
  listener->connectionHandler = nullptr;
  std::weak_ptr<TrustedListener> weakSelf = weak_from_this();
  std::weak_ptr<NetworkListener> weakListener = listener;
  listener->stateHandler = [weakSelf, weakListener](NetworkListener::State state) {
    if (state != NetworkListener::State::cancelled) return;
    auto self = weakSelf.lock();
    auto listener = weakListener.lock();
    if (self && listener) self->finishRetiring(listener);
  };
  cancellationTimeout_.cancel();
  // Covers a listener that sends no cancelled report. One that had already cancelled itself may
  // ignore the cancel() below, and the timer then ends the retirement after 1 s.
  cancellationTimeout_ = queue_.postAfter(core::seconds(retirementTimeoutSeconds), [weakSelf, weakListener] {
    auto self = weakSelf.lock();
    auto listener = weakListener.lock();
    if (self && listener) self->finishRetiring(listener);
  });
  listener->cancel();
}

void TrustedListener::finishRetiring(const std::shared_ptr<NetworkListener>& listener) {
  // The cancelled report and the timer can both arrive; whichever is second no longer matches
  // retiring_ and does nothing.
  if (listener != retiring_) return;
  cancellationTimeout_.cancel();
  cancellationTimeout_ = {};
  listener->stateHandler = nullptr;
  retiring_.reset();
  // Taken out before it runs, so that a start made from its callbacks is not mixed up with this
  // one.
  auto pending = std::move(pendingStart_);
  pendingStart_.reset();
  if (pending) attemptStart(pending);
}

}  // namespace kestrune
