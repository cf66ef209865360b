#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/reach/portmap/UPnPURL.hpp"
#include "host/reach/portmap/UPnPWANService.hpp"
#include "platform/XMLEventReading.hpp"

namespace kestrune {

// Reads what a router sends back: its device description and the answers to
// the SOAP actions. Everything is size-checked before it is parsed and read
// only through small bounded fields.
class UPnPXMLParser {
 public:
  static constexpr std::size_t maximumDocumentBytes = 65536;
  static constexpr int maximumDepth = 32;
  static constexpr std::size_t maximumFieldBytes = 1024;
  static constexpr std::size_t maximumAddressBytes = 64;
  static constexpr std::size_t maximumServices = 32;

  // The service types a mapping may use, most preferred first.
  static constexpr std::string_view wanIPConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  static constexpr std::string_view wanIPConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  static constexpr std::string_view wanPPPConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

  // True when the bytes must not be parsed: too large, not UTF-8, or carrying
  // a document type or entity declaration in any letter case (comments too).
  static bool isUnsafeXML(std::string_view bytes);

  static std::optional<UPnPWANService> parseDeviceDescription(const XMLEventReading& reader,
                                                              std::string_view bytes, const UPnPURL& baseURL);
  // The router's public IPv4 address from a GetExternalIPAddress answer.
  static std::optional<std::string> parseExternalIPAddress(const XMLEventReading& reader,
                                                           std::string_view bytes);
  // A well-formed answer without a fault.
  static bool isSuccessResponse(const XMLEventReading& reader, std::string_view bytes);

  // The last ":"-separated part of a name, lower-cased.
  static std::string localName(std::string_view qualifiedName);
};

}  // namespace kestrune
