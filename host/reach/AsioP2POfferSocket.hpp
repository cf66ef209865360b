#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/reach/P2POfferSocket.hpp"

namespace kestrune {

// An offer's UDP socket. STUN runs on a worker thread of its own, with the
// socket on the worker's queue, so that the main queue never waits for a
// server; the result is posted to the main queue.
class AsioP2POfferSocket final : public P2POfferSocket {
 public:
  static std::unique_ptr<P2POfferSocket> open(core::MainQueue& mainQueue, bool loopbackOnly);
  static P2POfferSocketOpener opener(core::MainQueue& mainQueue) {
    return [&mainQueue](bool loopbackOnly) { return open(mainQueue, loopbackOnly); };
  }

  explicit AsioP2POfferSocket(core::MainQueue& mainQueue);
  ~AsioP2POfferSocket() override;

  std::uint16_t localPort() const override { return localPort_; }
  void discover(std::vector<core::STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
                std::function<void(core::STUNDiscoveryResult)> completion) override;
  int releaseDescriptor() override;

 private:
  void stopWorker();

  core::MainQueue& main_;
  core::AsioMainQueue stunQueue_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t localPort_ = 0;
  std::thread worker_;
  // Cleared when the socket goes: a result still on its way is dropped.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kestrune
