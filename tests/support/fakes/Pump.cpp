#include "tests/support/fakes/Pump.hpp"

#include <thread>

#include "core/runtime/AsioMainQueue.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune::test {

namespace {
constexpr auto pause = std::chrono::milliseconds(1);
}

bool pumpUntil(ManualMainQueue& queue, const std::function<bool()>& condition,
               std::chrono::milliseconds limit, bool advanceClock) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    queue.runPending();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    if (advanceClock) queue.advance(pause);
  }
}

bool pumpUntil(core::AsioMainQueue& queue, const std::function<bool()>& condition,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    queue.runFor(std::chrono::milliseconds(10));
  return condition();
}

}  // namespace kestrune::test
