#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "host/reach/P2POfferSocket.hpp"

namespace kestrune {

// An offer's UDP socket. STUN runs on a worker thread of its own, with the
// socket on the worker's queue, so that the main queue never waits for a
// server; the result is posted to the main queue. The worker shares the socket
// and its queue with this object: dropping the socket while the worker still
// waits for the resolver does not wait for it (the worker closes the socket
// when it ends); only handing the descriptor on waits, when STUN is over.
// Without a thread for the worker, the discovery completes with an empty
// result, as a discovery that learnt nothing.
class AsioP2POfferSocket final : public P2POfferSocket {
 public:
  static std::unique_ptr<P2POfferSocket> open(core::MainQueue& mainQueue, bool loopbackOnly,
                                              core::ThreadStarter starter = {});
  static P2POfferSocketOpener opener(core::MainQueue& mainQueue) {
    return [&mainQueue](bool loopbackOnly) { return open(mainQueue, loopbackOnly); };
  }

  explicit AsioP2POfferSocket(core::MainQueue& mainQueue, core::ThreadStarter starter = {});
  ~AsioP2POfferSocket() override;

  std::uint16_t localPort() const override { return localPort_; }
  void discover(std::vector<core::STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
                std::function<void(core::STUNDiscoveryResult)> completion) override;
  int releaseDescriptor() override;

 private:
  struct Work {
    core::AsioMainQueue queue;
    boost::asio::ip::udp::socket socket{queue.context()};
    // Cleared when the socket goes: a result still on its way is dropped.
    std::atomic<bool> alive{true};
  };

  core::MainQueue& main_;
  core::ThreadStarter starter_;
  std::shared_ptr<Work> work_ = std::make_shared<Work>();
  std::uint16_t localPort_ = 0;
  std::thread worker_;
  bool discoveryFailed_ = false;
};

}  // namespace kestrune
