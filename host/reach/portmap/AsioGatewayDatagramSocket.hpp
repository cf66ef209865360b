#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/runtime/MainQueue.hpp"
#include "host/reach/portmap/GatewayDatagramExchanging.hpp"

namespace kestrune {

// The router socket on Boost.Asio: connected to the gateway's port, so the
// kernel already drops datagrams from anyone else; reads run on the
// io_context and hand each datagram to the main queue.
class AsioGatewayDatagramSocket final : public GatewayDatagramExchanging {
 public:
  static constexpr std::size_t receiveBufferBytes = 1100;

  AsioGatewayDatagramSocket(boost::asio::io_context& io, core::MainQueue& mainQueue);
  ~AsioGatewayDatagramSocket() override;
  AsioGatewayDatagramSocket(const AsioGatewayDatagramSocket&) = delete;
  AsioGatewayDatagramSocket& operator=(const AsioGatewayDatagramSocket&) = delete;

  std::optional<std::string> open(const std::string& gateway, std::uint16_t port, Receive onReceive) override;
  void send(const std::vector<std::uint8_t>& datagram) override;

 private:
  struct Shared;
  static void receiveNext(const std::shared_ptr<Shared>& shared);

  boost::asio::io_context& io_;
  core::MainQueue& mainQueue_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrune
