/*
 * Runs a STUN discovery on a worker thread and hands the result back through the main queue. Probe
 * and thread each hold a reference to the same Work object, so the thread can outlive the probe.
 * The live flag is checked before the result is posted and again before the completion runs. Once
 * a thread has started or cancel() has been called, a further probe() returns without a
 * completion.
 */
#include "core/reachability/AsioSTUNProbe.hpp"

#include <optional>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "core/p2p/P2PUDPSocket.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "core/stun/AsioDatagramTransport.hpp"
#include "core/stun/STUNClient.hpp"

namespace kestrune::core {

AsioSTUNProbe::~AsioSTUNProbe() {
  cancel();
  if (worker_.joinable()) worker_.detach();
}

void AsioSTUNProbe::probe(std::vector<STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
                          std::function<void(STUNDiscoveryResult)> completion) {
  if (worker_.joinable() || !work_->live.load()) return;
  // Shared, because the callable given to start() takes its captures with it, and the fallback
  // below still needs the completion when no thread starts.
  auto shared = std::make_shared<std::function<void(STUNDiscoveryResult)>>(std::move(completion));
  auto worker = starter_.start([work = work_, servers = std::move(servers), timeoutPerServer,
                                allowNonRoutable, completion = shared, gate = main_.gate()]() mutable {
    auto& stunQueue = work->queue;
    // A socket that cannot be opened learns nothing: no endpoint, unknown.
    STUNDiscoveryResult outcome;
    if (auto bound = P2PUDPSocket::open(0, false)) {
      boost::asio::ip::udp::socket socket(stunQueue.context());
      boost::system::error_code error;
      socket.assign(boost::asio::ip::udp::v4(), bound->fd(), error);
      if (!error) {
        // Only after assign() has succeeded does the Asio socket own the descriptor; giving it up
        // here keeps it from being closed twice.
        bound->release();
        AsioDatagramTransport transport(socket);
        auto client = STUNClient::make(stunQueue, transport);
        stunQueue.post([&] {
          client->discover(std::move(servers), timeoutPerServer, allowNonRoutable,
                           [&](STUNDiscoveryResult result) {
                             outcome = std::move(result);
                             stunQueue.stop();
                           });
        });
        stunQueue.run();
        client->cancel();
        transport.stopReceiving();
      }
    }
    if (!work->live.load()) return;
    gate->post([work, completion = std::move(completion), outcome = std::move(outcome)] {
      if (work->live.load()) (*completion)(outcome);
    });
  });
  if (worker) {
    worker_ = std::move(*worker);
    return;
  }
  // No thread: nothing learnt, told on the main queue like any result.
  main_.post([work = work_, completion = std::move(shared)] {
    if (work->live.load()) (*completion)({});
  });
}

void AsioSTUNProbe::cancel() {
  // Cleared before the stop, so a thread that run() lets go finds the flag down and posts nothing.
  work_->live.store(false);
  work_->queue.stop();
}

}  // namespace kestrune::core
