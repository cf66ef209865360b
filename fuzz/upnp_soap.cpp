/*
 * Runs both SOAP readers on the fuzzer's bytes and traps when a returned address is not one
 * PublicIPv4 counts as public; the success check is called only to exercise it, its result being
 * dropped.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/direct/PublicIPv4.hpp"
#include "host/reach/portmap/UPnPXMLParser.hpp"
#include "platform/expat/ExpatXMLReader.hpp"

// A router's SOAP answer: an address read from it is always public.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  static const ExpatXMLReader reader;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto address = UPnPXMLParser::parseExternalIPAddress(reader, bytes);
  if (address && !core::PublicIPv4::isPublic(*address)) __builtin_trap();
  (void)UPnPXMLParser::isSuccessResponse(reader, bytes);
  return 0;
}
