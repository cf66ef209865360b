#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/reach/portmap/UPnPSSDPDiscoverer.hpp"

// An SSDP answer from anyone on the LAN: a location that is accepted must
// name the sender and pass the URL rules again unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const auto location = UPnPSSDPDiscoverer::locationFromReply("192.168.1.1", datagram);
  if (!location) return 0;
  if (location->host != "192.168.1.1") __builtin_trap();
  const auto again = validatedUPnPURL(location->text);
  if (!again || !(*again == *location)) __builtin_trap();
  return 0;
}
