#pragma once

// The control round trip the channel benches measure: a 1000-byte clipboard
// message from the device's end, echoed by the other end, one at a time.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/channel/TransportChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"

namespace kestrune::bench {

struct RoundTrip {
  double median;
  double tenthPercentile;
};

// Runs `rounds` round trips on the main queue, in microseconds.
inline RoundTrip controlRoundTripMicroseconds(core::AsioMainQueue& queue, core::TransportChannel& echoing,
                                              core::TransportChannel& asking, std::size_t rounds) {
  using Clock = std::chrono::steady_clock;
  core::Message message(core::MessageKind::clipboardWrite);
  message.text = std::string(1000, 'k');
  echoing.onMessage = [&](const core::Message& m) { echoing.sendMessage(m); };
  std::vector<double> samples;
  Clock::time_point start;
  asking.onMessage = [&](const core::Message&) {
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (samples.size() == rounds) return queue.stop();
    start = Clock::now();
    asking.sendMessage(message);
  };
  queue.post([&] {
    start = Clock::now();
    asking.sendMessage(message);
  });
  queue.run();
  queue.context().restart();
  echoing.onMessage = nullptr;
  asking.onMessage = nullptr;
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() / 10]};
}

}  // namespace kestrune::bench
