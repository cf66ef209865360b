#pragma once

#include <chrono>
#include <functional>

namespace kestrune::core {
class AsioMainQueue;
}

namespace kestrune::test {

class ManualMainQueue;

// Runs a manual main queue in real time until the condition holds or the
// limit passes, while the network works on real threads. The manual clock
// stands still unless advanceClock is set; then it moves with real time, for
// time-outs that must fall due during the wait.
bool pumpUntil(ManualMainQueue& queue, const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10), bool advanceClock = false);

// The same for an asio main queue, as the capture and media interop tests run.
bool pumpUntil(core::AsioMainQueue& queue, const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestrune::test
