/*
 * Runs a STUN probe and a health check side by side and joins them into one report. stun_ and
 * health_ are empty while their part is pending; each ending fills its own and calls
 * finishIfDone(), which reports once both are filled. A watchdog on the queue ends whatever is
 * late through cancel(). Callbacks hold weak references, so the caller must keep the pointer from
 * start(): a run dropped before its end cancels its parts and never completes.
 */
#include "core/reachability/ExternalReachabilityRun.hpp"

#include <chrono>
#include <utility>

#include "core/reachability/AsioSTUNProbe.hpp"
#include "core/reachability/BeastSignalingHealthCheck.hpp"
#include "core/reachability/ExternalReachabilityProbe.hpp"

namespace kestrune::core {

ExternalReachabilityRun::Roles ExternalReachabilityRun::networkRoles(
    MainQueue& queue, boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> trust) {
  return {std::make_shared<AsioSTUNProbe>(queue),
          std::make_shared<BeastSignalingHealthCheck>(queue, io, std::move(trust))};
}

std::shared_ptr<ExternalReachabilityRun> ExternalReachabilityRun::start(
    MainQueue& queue, Roles roles, std::optional<std::string> signalingURL,
    std::vector<STUNServer> stunServers, double timeout, bool allowLoopbackInsecure, Completion completion) {
  std::shared_ptr<ExternalReachabilityRun> run(
      new ExternalReachabilityRun(queue, std::move(roles), std::move(completion)));
  // Begun only once a shared_ptr owns the run: in the constructor weak_from_this() would be empty
  // and no callback would reach it.
  run->begin(std::move(signalingURL), std::move(stunServers), timeout, allowLoopbackInsecure);
  return run;
}

ExternalReachabilityRun::ExternalReachabilityRun(MainQueue& queue, Roles roles, Completion completion)
    : queue_(queue), roles_(std::move(roles)), completion_(std::move(completion)) {}

ExternalReachabilityRun::~ExternalReachabilityRun() {
  finished_ = true;
  if (roles_.stun) roles_.stun->cancel();
  if (roles_.health) roles_.health->cancel();
}

void ExternalReachabilityRun::begin(std::optional<std::string> signalingURL,
                                    std::vector<STUNServer> stunServers, double timeout,
                                    bool allowLoopbackInsecure) {
  const double limit = ExternalReachabilityProbe::effectiveTimeout(timeout);
  std::optional<std::string> healthURL;
  if (signalingURL) healthURL = ExternalReachabilityProbe::healthURL(*signalingURL, allowLoopbackInsecure);
  // An address that healthURL() refuses counts as not configured, which later chooses the report's
  // text.
  signalingConfigured_ = healthURL.has_value();

  std::weak_ptr<ExternalReachabilityRun> weak = weak_from_this();
  // Whatever a part has not learnt by the run's end counts as nothing learnt,
  // even when its thread is still inside an exchange.
  watchdog_ = ScopedTimer(queue_.postAfter(
      std::chrono::duration_cast<MainQueue::Duration>(std::chrono::duration<double>(limit)), [weak] {
        if (auto self = weak.lock()) self->cancel();
      }));

  if (stunServers.empty() || !roles_.stun) {
    // Nothing to ask: no socket is opened.
    stun_ = STUNDiscoveryResult{};
  } else {
    // Cut before the shares are worked out: five servers at a limit of 3 s become two with 1.5 s
    // each.
    if (stunServers.size() > 2) stunServers.resize(2);
    const double perServer = ExternalReachabilityProbe::timeoutPerServer(limit, stunServers.size());
    roles_.stun->probe(std::move(stunServers), perServer, allowLoopbackInsecure,
                       [weak](STUNDiscoveryResult result) {
                         if (auto self = weak.lock()) self->stunEnded(std::move(result));
                       });
  }
  if (!healthURL || !roles_.health) {
    // The outer optional is set and the inner one is empty: ended without an answer. Assigning
    // nullopt would leave the part pending.
    health_ = std::optional<long long>();
  } else {
    roles_.health->check(*healthURL, limit, [weak](std::optional<long long> roundTrip) {
      if (auto self = weak.lock()) self->healthEnded(roundTrip);
    });
  }
  // The report always comes after start() has returned, even when nothing was asked.
  if (stun_ && health_) {
    queue_.post([weak] {
      if (auto self = weak.lock()) self->finishIfDone();
    });
  }
}

// Ends the run with a report, not silently: pending parts count as nothing learnt, and those
// already ended keep their results.
void ExternalReachabilityRun::cancel() {
  if (finished_) return;
  if (!stun_) {
    // Filled before the role is cancelled, so a callback that comes anyway is turned away by
    // stunEnded().
    stun_ = STUNDiscoveryResult{};
    if (roles_.stun) roles_.stun->cancel();
  }
  if (!health_) {
    health_ = std::optional<long long>();
    if (roles_.health) roles_.health->cancel();
  }
  finishIfDone();
}

void ExternalReachabilityRun::stunEnded(STUNDiscoveryResult result) {
  if (finished_ || stun_) return;
  stun_ = std::move(result);
  finishIfDone();
}

void ExternalReachabilityRun::healthEnded(std::optional<long long> roundTripMillis) {
  if (finished_ || health_) return;
  health_ = roundTripMillis;
  finishIfDone();
}

void ExternalReachabilityRun::finishIfDone() {
  if (finished_ || !stun_ || !health_) return;
  // Set before the completion runs, so a cancel() made inside it returns at once.
  finished_ = true;
  watchdog_.cancel();
  auto report = ExternalReachabilityProbe::makeReport(stun_->natBehavior, stun_->reflexiveEndpoint, *health_,
                                                      signalingConfigured_);
  // The local keeps the callable alive even if the call releases the last reference to the run.
  if (auto completion = std::move(completion_)) completion(std::move(report));
}

}  // namespace kestrune::core
