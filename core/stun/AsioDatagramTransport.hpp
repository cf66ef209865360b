#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "core/stun/DatagramTransporting.hpp"

namespace kestrune::core {

// DatagramTransporting over an asio UDP socket the caller owns and keeps open
// for as long as this object lives. Callbacks run on the socket's executor,
// so the borrower's queue must run on that executor too (one thread, or the
// same strand). Stopping cancels the socket's pending operations.
class AsioDatagramTransport final : public DatagramTransporting {
 public:
  explicit AsioDatagramTransport(boost::asio::ip::udp::socket& socket);
  ~AsioDatagramTransport() override;

  bool isOpen() const override { return socket_.is_open(); }
  void sendTo(ByteView datagram, const sockaddr_in& destination) override;
  void startReceiving(std::size_t maxDatagramBytes, std::function<void(ByteView)> onDatagram,
                      std::function<void()> onError) override;
  void stopReceiving() override;

 private:
  struct Receiving;
  void receiveNext(std::shared_ptr<Receiving> receiving);

  boost::asio::ip::udp::socket& socket_;
  std::shared_ptr<Receiving> receiving_;
};

}  // namespace kestrune::core
