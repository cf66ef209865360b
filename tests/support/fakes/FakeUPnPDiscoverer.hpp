/*
 * Answers a search with a preset list of locations and records the address and timeout it was
 * asked with. The timeout has no effect on when the answer comes: it is posted to the main queue
 * straight away.
 */
#pragma once

#include <string>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "host/reach/portmap/UPnPDiscovering.hpp"

namespace kestrune::test {

// Finds the locations it is given, through the main queue.
class FakeUPnPDiscoverer final : public UPnPDiscovering {
 public:
  explicit FakeUPnPDiscoverer(core::MainQueue& queue) : queue_(queue) {}

  std::vector<UPnPURL> locations;
  struct Search {
    std::string localAddress;
    double timeout = 0;
  };
  std::vector<Search> searches;

  void discoverLocations(const std::string& localAddress, double timeoutSeconds,
                         Completion completion) override {
    searches.push_back({localAddress, timeoutSeconds});
    // The locations are copied now, so a change made before the queue runs does not reach this
    // answer.
    queue_.post(
        [completion = std::move(completion), found = locations]() mutable { completion(std::move(found)); });
  }

 private:
  core::MainQueue& queue_;
};

}  // namespace kestrune::test
