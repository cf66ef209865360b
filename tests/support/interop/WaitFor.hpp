#pragma once

#include <chrono>
#include <functional>

namespace kestrune::test {

// Asks the condition every 20 ms until it holds or the time runs out; it is
// asked once more at the end, so a condition met just in time counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace kestrune::test
