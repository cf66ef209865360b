/*
 * Polls on the calling thread against a steady-clock deadline, so a change of the system time does
 * not alter the wait.
 */
#include "tests/support/interop/WaitFor.hpp"

#include <thread>

namespace kestrune::test {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace kestrune::test
