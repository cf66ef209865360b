#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/reachability/SignalingHealthChecking.hpp"
#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// The health check over Boost.Beast: one GET of the health address on a fresh
// connection (https with the server's certificate and name checked against
// `trust`; plain http only for the loopback address the caller allowed), no
// redirect followed, no cookie, no cache. Only status 200 with a body of at
// most 4,096 bytes that decodes as {"ok": true} counts; the round trip runs
// from before the connection is made to the end of the body.
class BeastSignalingHealthCheck final : public SignalingHealthChecking {
 public:
  static constexpr std::size_t maximumBodyBytes = 4096;

  BeastSignalingHealthCheck(MainQueue& mainQueue, boost::asio::io_context& io,
                            std::shared_ptr<boost::asio::ssl::context> trust);
  ~BeastSignalingHealthCheck() override;

  void check(std::string url, double timeout,
             std::function<void(std::optional<long long>)> completion) override;
  void cancel() override;

  // Whether a finished response says the service is up: status 200, an
  // announced length (if any) and a body within the limit, {"ok": true}.
  static bool acceptsResponse(unsigned status, std::optional<std::uint64_t> announcedLength,
                              const std::string& body);

 private:
  class Session;

  MainQueue& main_;
  boost::asio::io_context& io_;
  std::shared_ptr<boost::asio::ssl::context> trust_;
  std::shared_ptr<Session> session_;
};

}  // namespace kestrune::core
