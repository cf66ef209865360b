#include "core/signaling/SignalingCandidate.hpp"

#include "core/direct/ConnectionEndpoint.hpp"

namespace kestrune::core {

bool SignalingCandidate::isValid() const {
  // The shared host rule admits "%" (scoped IPv6 addresses); a peer's
  // candidate may not carry an interface name of the other machine.
  return port != 0 && ConnectionEndpoint::isValidHost(host) && host.find('%') == std::string::npos;
}

}  // namespace kestrune::core
