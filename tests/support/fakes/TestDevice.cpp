#include "tests/support/fakes/TestDevice.hpp"

#include <array>
#include <utility>

namespace kestrune::test {

core::TrustedDevice testDevice(std::uint8_t tag, std::string name, std::size_t secretBytes) {
  core::TrustedDevice device;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = tag;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  device.id = core::Uuid(bytes);
  device.name = std::move(name);
  device.secret = core::Bytes(secretBytes, tag);
  return device;
}

}  // namespace kestrune::test
