#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "core/channel/SecureChannelListener.hpp"
#include "core/channel/SecureTransportParameters.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/serving/NetworkListener.hpp"

namespace kestrune {

// The TLS pre-shared-key TCP listener as the trusted listener drives it: the
// core channel listener (its accept loop and its cap on connections not yet
// judged), bound when started, with its states reported on the main queue.
// While the address cannot be bound because the network is not there (no such
// local address, network down) it reports waiting and tries again every second.
class SecureNetworkListener final : public NetworkListener,
                                    public std::enable_shared_from_this<SecureNetworkListener> {
 public:
  static constexpr double retrySeconds = 1.0;

  static std::shared_ptr<SecureNetworkListener> make(
      core::MainQueue& queue, core::IoRuntime& runtime,
      std::shared_ptr<core::SecureTransportParameters> parameters, boost::asio::ip::tcp::endpoint endpoint);
  ~SecureNetworkListener() override;

  void start() override;
  void cancel() override;
  std::optional<std::uint16_t> port() const override { return port_; }

 private:
  SecureNetworkListener(core::MainQueue& queue, core::IoRuntime& runtime,
                        std::shared_ptr<core::SecureTransportParameters> parameters,
                        boost::asio::ip::tcp::endpoint endpoint);
  void bind();
  void report(State state);

  core::MainQueue& queue_;
  core::IoRuntime& runtime_;
  std::shared_ptr<core::SecureTransportParameters> parameters_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<core::SecureChannelListener> channels_;
  std::optional<std::uint16_t> port_;
  bool cancelled_ = false;  // main thread
  State reported_ = State::setup;
  core::TimerHandle retry_;
};

}  // namespace kestrune
