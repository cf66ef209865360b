#include "host/reach/AsioP2POfferSocket.hpp"

#include "core/p2p/P2PUDPSocket.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "core/stun/AsioDatagramTransport.hpp"
#include "core/stun/STUNClient.hpp"

namespace kestrune {

namespace asio = boost::asio;

std::unique_ptr<P2POfferSocket> AsioP2POfferSocket::open(core::MainQueue& mainQueue, bool loopbackOnly) {
  // Bound the way the channel binds its own sockets: the socket becomes the
  // channel's, and a whole video frame must fit in its receive buffer.
  auto bound = core::P2PUDPSocket::open(0, loopbackOnly);
  if (!bound) return nullptr;
  auto socket = std::make_unique<AsioP2POfferSocket>(mainQueue);
  boost::system::error_code error;
  socket->socket_.assign(asio::ip::udp::v4(), bound->fd(), error);
  if (error) return nullptr;
  bound->release();
  const auto local = socket->socket_.local_endpoint(error);
  if (error || local.port() == 0) return nullptr;
  socket->localPort_ = local.port();
  return socket;
}

AsioP2POfferSocket::AsioP2POfferSocket(core::MainQueue& mainQueue)
    : main_(mainQueue), socket_(stunQueue_.context()) {}

AsioP2POfferSocket::~AsioP2POfferSocket() {
  alive_->store(false);
  stopWorker();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void AsioP2POfferSocket::stopWorker() {
  if (!worker_.joinable()) return;
  stunQueue_.stop();
  worker_.join();
}

void AsioP2POfferSocket::discover(std::vector<core::STUNServer> servers, double timeoutPerServer,
                                  bool allowNonRoutable,
                                  std::function<void(core::STUNDiscoveryResult)> completion) {
  if (worker_.joinable() || !socket_.is_open()) return;
  worker_ = std::thread([this, servers = std::move(servers), timeoutPerServer, allowNonRoutable,
                         completion = std::move(completion), gate = main_.gate(), alive = alive_]() mutable {
    std::optional<core::STUNDiscoveryResult> outcome;
    {
      core::AsioDatagramTransport transport(socket_);
      auto client = core::STUNClient::make(stunQueue_, transport);
      stunQueue_.post([&] {
        client->discover(std::move(servers), timeoutPerServer, allowNonRoutable,
                         [&](core::STUNDiscoveryResult result) {
                           outcome = std::move(result);
                           stunQueue_.stop();
                         });
      });
      stunQueue_.run();
      client->cancel();
      transport.stopReceiving();
    }
    if (!outcome || !alive->load()) return;
    gate->post([alive, completion = std::move(completion), result = std::move(*outcome)]() {
      if (alive->load()) completion(result);
    });
  });
}

int AsioP2POfferSocket::releaseDescriptor() {
  stopWorker();
  if (!socket_.is_open()) return -1;
  boost::system::error_code error;
  const int descriptor = socket_.release(error);
  return error ? -1 : descriptor;
}

}  // namespace kestrune
