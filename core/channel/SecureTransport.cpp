/*
 * Supplies the frame reader with the payload limit of each type byte, and builds the shared TLS
 * parameters.
 */
#include "core/channel/SecureTransport.hpp"

#include "core/protocol/ProtocolLabels.hpp"

namespace kestrune::core {

std::optional<std::size_t> SecureTransport::maximumPayloadLength(std::uint8_t type) {
  switch (type) {
    case message:
      return maximumMessagePayload;
    case video:
      return maximumVideoPayload;
    case pcm16Audio:
      return maximumPCM16Payload;
    case aacELDAudio:
      return maximumAACELDPayload;
    // No value, rather than a limit of 0, lets the reader report such a byte as unknownType
    // instead of oversized.
    default:
      return std::nullopt;
  }
}

std::shared_ptr<SecureTransportParameters> SecureTransport::makeParameters(
    const SecureTransportParameters::KeyTable& keys, std::chrono::seconds connectionTimeout) {
  return std::make_shared<SecureTransportParameters>(keys, connectionTimeout);
}

std::string_view SecureTransport::bindingLabel() {
  return channelBindingExporterLabel;
}

}  // namespace kestrune::core
