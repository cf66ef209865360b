#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/reach/portmap/UPnPXMLParser.hpp"
#include "platform/expat/ExpatXMLReader.hpp"

// A router's device description through the expat reader: a chosen service
// is one of the three types, with a control URL on the description's host.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  static const ExpatXMLReader reader;
  static const UPnPURL base = *validatedUPnPURL("http://192.168.1.1:5000/rootDesc.xml");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto service = UPnPXMLParser::parseDeviceDescription(reader, bytes, base);
  if (!service) return 0;
  if (service->serviceType != UPnPXMLParser::wanIPConnection2 &&
      service->serviceType != UPnPXMLParser::wanIPConnection1 &&
      service->serviceType != UPnPXMLParser::wanPPPConnection1) {
    __builtin_trap();
  }
  if (service->controlURL.host != base.host || !validatedUPnPURL(service->controlURL.text)) __builtin_trap();
  return 0;
}
