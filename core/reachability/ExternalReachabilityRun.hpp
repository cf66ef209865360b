#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/reachability/ExternalReadinessReport.hpp"
#include "core/reachability/STUNProbing.hpp"
#include "core/reachability/SignalingHealthChecking.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/stun/STUNDiscoveryResult.hpp"
#include "core/stun/STUNServer.hpp"

namespace kestrune::core {

// One run of the external reachability probe: the STUN probe and the health
// check of the signaling server at the same time, joined into one report when
// both have ended. The whole run is bounded by its time-out: what has not
// ended by then counts as nothing learnt (no endpoint and an unknown NAT, no
// round trip). Lives on the caller's main queue; the report comes there once.
class ExternalReachabilityRun : public std::enable_shared_from_this<ExternalReachabilityRun> {
 public:
  using Completion = std::function<void(ExternalReadinessReport)>;

  struct Roles {
    std::shared_ptr<STUNProbing> stun;
    std::shared_ptr<SignalingHealthChecking> health;
  };

  // The probe over the network: STUN on a thread of its own, the health check
  // on `io` with the server's certificate checked against `trust`.
  static Roles networkRoles(MainQueue& queue, boost::asio::io_context& io,
                            std::shared_ptr<boost::asio::ssl::context> trust);

  // `signalingURL` is the signaling server's base URL as configured (none when
  // there is none); `allowLoopbackInsecure` admits a plain-text loopback server
  // and non-routable STUN answers. The report comes even when the run is
  // cancelled; dropping the run instead ends it without one.
  static std::shared_ptr<ExternalReachabilityRun> start(MainQueue& queue, Roles roles,
                                                        std::optional<std::string> signalingURL,
                                                        std::vector<STUNServer> stunServers, double timeout,
                                                        bool allowLoopbackInsecure, Completion completion);
  ~ExternalReachabilityRun();

  // Ends the run at once: the parts still running count as nothing learnt.
  void cancel();

 private:
  ExternalReachabilityRun(MainQueue& queue, Roles roles, Completion completion);

  void begin(std::optional<std::string> signalingURL, std::vector<STUNServer> stunServers, double timeout,
             bool allowLoopbackInsecure);
  void stunEnded(STUNDiscoveryResult result);
  void healthEnded(std::optional<long long> roundTripMillis);
  void finishIfDone();

  MainQueue& queue_;
  Roles roles_;
  Completion completion_;
  ScopedTimer watchdog_;
  bool signalingConfigured_ = false;
  std::optional<STUNDiscoveryResult> stun_;
  std::optional<std::optional<long long>> health_;
  bool finished_ = false;
};

}  // namespace kestrune::core
