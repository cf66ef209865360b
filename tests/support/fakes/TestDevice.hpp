#pragma once

#include <cstdint>
#include <string>

#include "core/trust/TrustedDevice.hpp"

namespace kestrune::test {

// A registered device for tests: its id (a version-4 UUID) and secret are
// derived from the tag, so two tags give two distinct devices.
core::TrustedDevice testDevice(std::uint8_t tag, std::string name = "iPad", std::size_t secretBytes = 32);

}  // namespace kestrune::test
