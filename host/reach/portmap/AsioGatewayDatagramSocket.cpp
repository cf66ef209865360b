#include "host/reach/portmap/AsioGatewayDatagramSocket.hpp"

#include <unistd.h>

#include <array>
#include <atomic>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune {

using boost::asio::ip::udp;

struct AsioGatewayDatagramSocket::Shared {
  Shared(boost::asio::io_context& io, core::MainQueue& queue)
      : strand(boost::asio::make_strand(io)), socket(strand), outgoing(io), mainQueue(queue) {}

  // Every use of the reading socket (its reads and its close) runs here.
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  udp::socket socket;
  // The same kernel socket under a second Asio object that only the owner's
  // thread touches: Asio allows no second thread on the reading object, and a
  // send handed to the strand would be lost when the runtime stops right after
  // the owner goes (the router's delete at exit must leave before that).
  udp::socket outgoing;
  core::MainQueue& mainQueue;
  // Read on the main queue only: set there by the owner's destructor.
  std::atomic<bool> closed{false};
  Receive onReceive;
  std::array<std::uint8_t, receiveBufferBytes> buffer{};
  udp::endpoint sender;
};

AsioGatewayDatagramSocket::AsioGatewayDatagramSocket(boost::asio::io_context& io, core::MainQueue& mainQueue)
    : io_(io), mainQueue_(mainQueue) {}

AsioGatewayDatagramSocket::~AsioGatewayDatagramSocket() {
  if (!shared_) return;
  shared_->closed = true;
  boost::system::error_code closing;
  shared_->outgoing.close(closing);
  boost::asio::post(shared_->strand, [shared = shared_] {
    boost::system::error_code ignored;
    shared->socket.close(ignored);
  });
}

std::optional<std::string> AsioGatewayDatagramSocket::open(const std::string& gateway, std::uint16_t port,
                                                           Receive onReceive) {
  if (shared_) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(gateway, error);
  if (error) return std::nullopt;
  auto shared = std::make_shared<Shared>(io_, mainQueue_);
  shared->socket.open(udp::v4(), error);
  if (error) return std::nullopt;
  shared->socket.connect(udp::endpoint(address, port), error);
  if (error) return std::nullopt;
  const auto local = shared->socket.local_endpoint(error);
  if (error) return std::nullopt;
  const int duplicate = ::dup(shared->socket.native_handle());
  if (duplicate < 0) return std::nullopt;
  shared->outgoing.assign(udp::v4(), duplicate, error);
  if (error) {
    ::close(duplicate);
    return std::nullopt;
  }
  shared->onReceive = std::move(onReceive);
  shared_ = shared;
  boost::asio::post(shared->strand, [shared] { receiveNext(shared); });
  return local.address().to_string();
}

void AsioGatewayDatagramSocket::receiveNext(const std::shared_ptr<Shared>& shared) {
  shared->socket.async_receive_from(
      boost::asio::buffer(shared->buffer), shared->sender,
      [shared](const boost::system::error_code& error, std::size_t size) {
        if (!shared->socket.is_open()) return;
        if (error && error != boost::asio::error::connection_refused) return;
        if (!error) {
          std::vector<std::uint8_t> datagram(shared->buffer.begin(), shared->buffer.begin() + size);
          auto address = shared->sender.address().to_string();
          const auto port = shared->sender.port();
          shared->mainQueue.post(
              [shared, address = std::move(address), port, datagram = std::move(datagram)] {
                if (!shared->closed && shared->onReceive) shared->onReceive(address, port, datagram);
              });
        }
        // An ICMP "port unreachable" surfaces here as a refused read; the
        // request's own time-out decides, so reading goes on after it.
        receiveNext(shared);
      });
}

void AsioGatewayDatagramSocket::send(const std::vector<std::uint8_t>& datagram) {
  if (!shared_) return;
  boost::system::error_code ignored;
  shared_->outgoing.send(boost::asio::buffer(datagram), 0, ignored);
}

}  // namespace kestrune
