#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/base/Expected.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// Accepts TCP connections with one key table and hands each, on the main queue,
// as a SecureChannel that is not yet started, with the remote host's address
// text (an IPv4 peer reached over a dual-stack socket reads as IPv4). A handed
// channel the receiver drops is simply cancelled. The main queue and runtime
// outlive the listener.
//
// A connection is judged when the receiver's handler has returned. Accepted
// connections not yet judged are capped: past the cap a new connection is
// closed at once, before any TLS state is made for it, so that a flood while
// the main thread is busy costs a bounded number of descriptors and buffers.
// Connections whose first bytes are already waiting (a device's handshake
// under way) have an allowance of their own beside the cap: a flood of
// silent sockets fills the cap and is shed, and the device still gets in.
class SecureChannelListener : public std::enable_shared_from_this<SecureChannelListener> {
 public:
  using ChannelHandler = std::function<void(std::shared_ptr<SecureChannel>, std::string remoteHost)>;

  static constexpr std::size_t maximumUnjudgedConnections = 64;
  static constexpr std::size_t maximumUnjudgedTalkingConnections = 64;

  // Binds (address reuse on) and starts accepting; port 0 picks a free port.
  static Expected<std::shared_ptr<SecureChannelListener>, boost::system::error_code> listen(
      MainQueue& mainQueue, IoRuntime& runtime, std::shared_ptr<SecureTransportParameters> parameters,
      const boost::asio::ip::tcp::endpoint& endpoint, ChannelHandler onChannel);

  ~SecureChannelListener();

  std::uint16_t port() const { return port_; }
  // Stops accepting; channels already handed over are not touched. Any thread.
  // `stopped` runs on the main queue once the port is free.
  void stop(std::function<void()> stopped = {});

  // Connections accepted and not yet judged; connections closed unjudged at the cap.
  std::size_t unjudgedCount() const { return pending_->silent.load() + pending_->talking.load(); }
  std::size_t shedCount() const { return shed_.load(); }

 private:
  SecureChannelListener(MainQueue& mainQueue, IoRuntime& runtime,
                        std::shared_ptr<SecureTransportParameters> parameters, ChannelHandler onChannel);
  void acceptNext();
  void handOver(boost::asio::ip::tcp::socket socket);

  MainQueue& mainQueue_;
  IoRuntime& runtime_;
  std::shared_ptr<SecureTransportParameters> parameters_;
  ChannelHandler onChannel_;  // main thread only
  IoRuntime::Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Connections not yet judged, by whether they had sent bytes when accepted.
  // Shared with the hand-over tasks, which may outlive the listener.
  struct Unjudged {
    std::atomic<std::size_t> silent{0};
    std::atomic<std::size_t> talking{0};
  };
  std::shared_ptr<Unjudged> pending_ = std::make_shared<Unjudged>();
  std::atomic<std::size_t> shed_{0};
};

}  // namespace kestrune::core
