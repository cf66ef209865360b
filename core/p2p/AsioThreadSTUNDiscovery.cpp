#include "core/p2p/AsioThreadSTUNDiscovery.hpp"

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/runtime/AsioMainQueue.hpp"
#include "core/stun/AsioDatagramTransport.hpp"
#include "core/stun/STUNClient.hpp"

namespace kestrune::core {

void AsioThreadSTUNDiscovery::discover(P2PSTUNRequest request,
                                       std::function<void(STUNDiscoveryResult)> completion) {
  std::thread([request = std::move(request), completion = std::move(completion)]() mutable {
    STUNDiscoveryResult outcome;
    {
      AsioMainQueue queue;
      boost::asio::ip::udp::socket socket(queue.context());
      boost::system::error_code error;
      socket.assign(boost::asio::ip::udp::v4(), request.socket.fd(), error);
      if (!error) {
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
        auto poll = queue.scheduleRepeating(seconds(cancellationPollSeconds), [&] {
          if (!finished && request.isCancelled && request.isCancelled()) client->cancel();
        });
        queue.run();
        poll.cancel();
        client->cancel();
        transport.stopReceiving();
      }
      socket.close(error);
    }
    completion(std::move(outcome));
  }).detach();
}

}  // namespace kestrune::core
