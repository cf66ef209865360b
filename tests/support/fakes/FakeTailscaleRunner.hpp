#pragma once

#include <deque>
#include <memory>

#include "platform/TailscaleCommandRunning.hpp"

namespace kestrune::test {

// A Tailscale tool the test answers by hand: each run waits until the test
// completes it, as a child would until it ends.
class FakeTailscaleRunner final : public TailscaleCommandRunning {
 public:
  struct Run {
    TailscaleCommand command;
    std::shared_ptr<TailscaleCancellationSignal> cancellation;
    Completion completion;
  };

  void run(TailscaleCommand command, std::shared_ptr<TailscaleCancellationSignal> cancellation,
           Completion completion) override {
    ++started;
    pending.push_back({command, std::move(cancellation), std::move(completion)});
  }
  bool isInstalled() const override { return installed; }

  // Ends the oldest run with `result`.
  void complete(TailscaleCommandResult result) {
    auto run = std::move(pending.front());
    pending.pop_front();
    run.completion(std::move(result));
  }
  void completeWithStatus(const std::string& json, std::int32_t exitStatus = 0) {
    complete(TailscaleCommandResult::ofOutput(json, exitStatus));
  }

  bool installed = true;
  int started = 0;
  std::deque<Run> pending;
};

}  // namespace kestrune::test
