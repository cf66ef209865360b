/*
 * Runs STUN discovery on a UDP socket and then gives up that same socket's descriptor, so the
 * address learnt belongs to the port the channel will use. The order is open, discover, then
 * releaseDescriptor. Discovery runs on a worker thread and its result returns through the main
 * queue. The socket, the worker's queue and the alive flag sit in a shared block that the worker
 * also holds, so it can outlast this object.
 */
#include "host/reach/AsioP2POfferSocket.hpp"

#include "core/p2p/P2PUDPSocket.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "core/stun/AsioDatagramTransport.hpp"
#include "core/stun/STUNClient.hpp"

namespace kestrune {

namespace asio = boost::asio;

std::unique_ptr<P2POfferSocket> AsioP2POfferSocket::open(core::MainQueue& mainQueue, bool loopbackOnly,
                                                         core::ThreadStarter starter) {
  // Bound the way the channel binds its own sockets: the socket becomes the
  // channel's, and a whole video frame must fit in its receive buffer.
  auto bound = core::P2PUDPSocket::open(0, loopbackOnly);
  if (!bound) return nullptr;
  auto socket = std::make_unique<AsioP2POfferSocket>(mainQueue, std::move(starter));
  boost::system::error_code error;
  socket->work_->socket.assign(asio::ip::udp::v4(), bound->fd(), error);
  if (error) return nullptr;
  // Given up only after the assign has succeeded, so the descriptor has one owner on either path.
  bound->release();
  const auto local = socket->work_->socket.local_endpoint(error);
  if (error || local.port() == 0) return nullptr;
  socket->localPort_ = local.port();
  return socket;
}

AsioP2POfferSocket::AsioP2POfferSocket(core::MainQueue& mainQueue, core::ThreadStarter starter)
    : main_(mainQueue), starter_(std::move(starter)) {}

// The worker is detached, not joined, so destruction does not wait for it. Clearing the alive flag
// first keeps a result already on its way from reaching the completion.
AsioP2POfferSocket::~AsioP2POfferSocket() {
  work_->alive.store(false);
  work_->queue.stop();
  if (worker_.joinable()) worker_.detach();
}

void AsioP2POfferSocket::discover(std::vector<core::STUNServer> servers, double timeoutPerServer,
                                  bool allowNonRoutable,
                                  std::function<void(core::STUNDiscoveryResult)> completion) {
  // One discovery per object: a finished worker stays joinable until releaseDescriptor joins it,
  // and after that the socket is closed. A refused call returns without calling the completion.
  if (worker_.joinable() || discoveryFailed_ || !work_->socket.is_open()) return;
  // Shared because the fallback below still needs the completion when the thread does not start.
  auto shared = std::make_shared<std::function<void(core::STUNDiscoveryResult)>>(std::move(completion));
  auto worker = starter_.start([work = work_, servers = std::move(servers), timeoutPerServer,
                                allowNonRoutable, completion = shared, gate = main_.gate()]() mutable {
    auto& stunQueue = work->queue;
    std::optional<core::STUNDiscoveryResult> outcome;
    {
      core::AsioDatagramTransport transport(work->socket);
      auto client = core::STUNClient::make(stunQueue, transport);
      // Capturing locals by reference works here because run() returns before they leave scope.
      stunQueue.post([&] {
        client->discover(std::move(servers), timeoutPerServer, allowNonRoutable,
                         [&](core::STUNDiscoveryResult result) {
                           outcome = std::move(result);
                           stunQueue.stop();
                         });
      });
      stunQueue.run();
      // Receiving ends and the transport is gone before the result is posted, so nothing here
      // reads the socket once the main queue sees it.
      client->cancel();
      transport.stopReceiving();
    }
    // No outcome means the queue was stopped from outside before discovery ended; then nothing is
    // reported.
    if (!outcome || !work->alive.load()) return;
    gate->post([work, completion = std::move(completion), result = std::move(*outcome)]() {
      // Asked again on the main queue, as the object may have gone since the post.
      if (work->alive.load()) (*completion)(result);
    });
  });
  if (worker) {
    worker_ = std::move(*worker);
    return;
  }
  // No thread: nothing learnt, told on the main queue like any result.
  discoveryFailed_ = true;
  main_.post([work = work_, completion = std::move(shared)] {
    if (work->alive.load()) (*completion)({});
  });
}

int AsioP2POfferSocket::releaseDescriptor() {
  // STUN is over by the time the channel takes the socket; this waits only
  // for the worker's last steps.
  if (worker_.joinable()) {
    // Stopping before joining cuts short a discovery still running, instead of waiting out its
    // timeouts. The join then ensures that the worker has let go of the socket.
    work_->queue.stop();
    worker_.join();
  }
  if (!work_->socket.is_open()) return -1;
  boost::system::error_code error;
  // From here the caller owns the descriptor; a second call finds the socket closed and gets -1.
  const int descriptor = work_->socket.release(error);
  return error ? -1 : descriptor;
}

}  // namespace kestrune
