#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/base/Expected.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// Accepts TCP connections with one key table and hands each, on the main queue,
// as a SecureChannel that is not yet started. A handed channel the receiver drops
// is simply cancelled. The main queue and runtime outlive the listener.
class SecureChannelListener : public std::enable_shared_from_this<SecureChannelListener> {
 public:
  using ChannelHandler = std::function<void(std::shared_ptr<SecureChannel>)>;

  // Binds (address reuse on) and starts accepting; port 0 picks a free port.
  static Expected<std::shared_ptr<SecureChannelListener>, boost::system::error_code> listen(
      MainQueue& mainQueue, IoRuntime& runtime, std::shared_ptr<SecureTransportParameters> parameters,
      const boost::asio::ip::tcp::endpoint& endpoint, ChannelHandler onChannel);

  ~SecureChannelListener();

  std::uint16_t port() const { return port_; }
  // Stops accepting; channels already handed over are not touched. Any thread.
  void stop();

 private:
  SecureChannelListener(MainQueue& mainQueue, IoRuntime& runtime,
                        std::shared_ptr<SecureTransportParameters> parameters, ChannelHandler onChannel);
  void acceptNext();

  MainQueue& mainQueue_;
  IoRuntime& runtime_;
  std::shared_ptr<SecureTransportParameters> parameters_;
  ChannelHandler onChannel_;  // main thread only
  IoRuntime::Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrune::core
