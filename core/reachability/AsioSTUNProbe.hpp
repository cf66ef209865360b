#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/reachability/STUNProbing.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/runtime/ThreadStarter.hpp"

namespace kestrune::core {

// The STUN probe on a thread of its own: naming a server may block in the
// system resolver, and an exchange waits up to its time-out, so neither
// happens on the caller's queue. The socket is bound on every address (the
// mapping learnt is the one the network's real traffic gets). The thread owns
// what it works with: a probe that goes while the thread still waits for the
// resolver does not wait for it; the thread sees the cancellation, closes its
// socket and ends on its own. Without a thread, the probe completes with an
// empty result, as one that learnt nothing.
class AsioSTUNProbe final : public STUNProbing {
 public:
  explicit AsioSTUNProbe(MainQueue& mainQueue, ThreadStarter starter = {})
      : main_(mainQueue), starter_(std::move(starter)) {}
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
  ThreadStarter starter_;
  std::shared_ptr<Work> work_ = std::make_shared<Work>();
  std::thread worker_;
};

}  // namespace kestrune::core
