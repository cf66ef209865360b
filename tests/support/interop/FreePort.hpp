#pragma once

#include <cstdint>

namespace kestrune::test {

// A loopback TCP port nobody listens on right now, for a server the test starts.
std::uint16_t freePort();

}  // namespace kestrune::test
