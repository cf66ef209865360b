/*
 * Runs a STUN discovery on a detached thread that builds its own queue, takes over the request's
 * socket descriptor and blocks in the queue until the result callback stops it. Both entry points
 * go through one helper and differ only in the thread starter they pass. The request and
 * completion sit in a shared block, so the caller can still use them when no thread starts.
 */
#include "core/p2p/AsioThreadSTUNDiscovery.hpp"

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/runtime/AsioMainQueue.hpp"
#include "core/stun/AsioDatagramTransport.hpp"
#include "core/stun/STUNClient.hpp"

namespace kestrune::core {

namespace {

void discoverOnThread(const ThreadStarter& starter, P2PSTUNRequest request,
                      std::function<void(STUNDiscoveryResult)> completion) {
  // Shared, so that what the thread would have run is still here when no thread came.
  struct Work {
    P2PSTUNRequest request;
    std::function<void(STUNDiscoveryResult)> completion;
  };
  auto work = std::make_shared<Work>(Work{std::move(request), std::move(completion)});
  auto thread = starter.start([work] {
    auto& request = work->request;
    auto& completion = work->completion;
    STUNDiscoveryResult outcome;
    {
      AsioMainQueue queue;
      boost::asio::ip::udp::socket socket(queue.context());
      boost::system::error_code error;
      socket.assign(boost::asio::ip::udp::v4(), request.socket.fd(), error);
      if (!error) {
        // The request gives up the descriptor only after the Asio socket has taken it, so it has
        // one owner at a time. If assign fails, outcome stays empty and is still reported.
        request.socket.release();
        AsioDatagramTransport transport(socket);
        auto client = STUNClient::make(queue, transport);
        bool finished = false;
        queue.post([&] {
          client->discover(std::move(request.servers), request.timeoutPerServer, request.allowNonRoutable,
                           [&](STUNDiscoveryResult result) {
                             outcome = std::move(result);
                             finished = true;
                             queue.stop();
                           });
        });
        // A cancelled discovery reports at once what it already has.
        auto poll = queue.scheduleRepeating(seconds(AsioThreadSTUNDiscovery::cancellationPollSeconds), [&] {
          if (!finished && request.isCancelled && request.isCancelled()) client->cancel();
        });
        // Blocks until the result callback calls stop(). The callbacks above refer to locals of
        // this block, so the poll, client and transport are shut down before those locals are
        // destroyed.
        queue.run();
        poll.cancel();
        client->cancel();
        transport.stopReceiving();
      }
      socket.close(error);
    }
    // Runs after the inner block, so the queue and socket are already gone when the caller's code
    // takes over this thread.
    completion(std::move(outcome));
  });
  if (!thread) {
    work->request.socket.close();
    return work->completion({});
  }
  thread->detach();
}

}  // namespace

void AsioThreadSTUNDiscovery::discover(P2PSTUNRequest request,
                                       std::function<void(STUNDiscoveryResult)> completion) {
  discoverOnThread(ThreadStarter(), std::move(request), std::move(completion));
}

P2PSTUNDiscoverer AsioThreadSTUNDiscovery::discoverer(ThreadStarter starter) {
  return [starter = std::move(starter)](P2PSTUNRequest request,
                                        std::function<void(STUNDiscoveryResult)> completion) {
    discoverOnThread(starter, std::move(request), std::move(completion));
  };
}

}  // namespace kestrune::core
