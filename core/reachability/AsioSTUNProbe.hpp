#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/reachability/STUNProbing.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// The STUN probe on a thread of its own: naming a server may block in the
// system resolver, and an exchange waits up to its time-out, so neither
// happens on the caller's queue. The socket is bound on every address (the
// mapping learnt is the one the network's real traffic gets). The thread owns
// what it works with: a probe that goes while the thread still waits for the
// resolver does not wait for it; the thread sees the cancellation, closes its
// socket and ends on its own.
class AsioSTUNProbe final : public STUNProbing {
 public:
  explicit AsioSTUNProbe(MainQueue& mainQueue) : main_(mainQueue) {}
  ~AsioSTUNProbe() override;

  void probe(std::vector<STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
             std::function<void(STUNDiscoveryResult)> completion) override;
  void cancel() override;

 private:
  struct Work {
    AsioMainQueue queue;
    // Cleared by cancel(): a result still on its way is dropped.
    std::atomic<bool> live{true};
  };

  MainQueue& main_;
  std::shared_ptr<Work> work_ = std::make_shared<Work>();
  std::thread worker_;
};

}  // namespace kestrune::core
