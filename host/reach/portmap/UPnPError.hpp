#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace kestrune {

// Why one step of the UPnP path failed. Cases keep their order: it is the
// order the owner-facing texts are listed in.
struct UPnPError {
  enum class Kind {
    httpStatus,
    invalidURL,
    redirectRejected,
    responseTooLarge,
    invalidXML,
    soapFault,
    invalidExternalIP,
    noGatewayFound,
    invalidLocalAddress,
    cancelled,
  };

  Kind kind = Kind::noGatewayFound;
  // The HTTP status for httpStatus; 0 for every other case.
  int statusCode = 0;

  static UPnPError httpStatus(int code) { return {Kind::httpStatus, code}; }
  static UPnPError invalidURL() { return {Kind::invalidURL, 0}; }
  static UPnPError redirectRejected() { return {Kind::redirectRejected, 0}; }
  static UPnPError responseTooLarge() { return {Kind::responseTooLarge, 0}; }
  static UPnPError invalidXML() { return {Kind::invalidXML, 0}; }
  static UPnPError soapFault() { return {Kind::soapFault, 0}; }
  static UPnPError invalidExternalIP() { return {Kind::invalidExternalIP, 0}; }
  static UPnPError noGatewayFound() { return {Kind::noGatewayFound, 0}; }
  static UPnPError invalidLocalAddress() { return {Kind::invalidLocalAddress, 0}; }
  static UPnPError cancelled() { return {Kind::cancelled, 0}; }

  std::string message() const;

  friend bool operator==(const UPnPError&, const UPnPError&) = default;
};

// A failure of the network itself (time-out, no route, refused or lost
// connection), passed on as the socket layer reported it.
struct UPnPNetworkError {
  std::error_code code;

  std::string message() const;

  friend bool operator==(const UPnPNetworkError&, const UPnPNetworkError&) = default;
};

// What an exchange with the router can end in besides its answer.
using UPnPFailure = std::variant<UPnPError, UPnPNetworkError>;

}  // namespace kestrune
