/*
 * Supplies the per-type payload limits, the shared TLS parameters and the label for the connection
 * binding.
 */
#include "core/SecureTransport.hpp"

namespace kestrune::core {

namespace {

// Stand-in until the protocol's shared exporter label lands; 20 ASCII bytes.
constexpr std::string_view kLocalTestBindingLabel = "LOCAL-TEST-BINDING-1";
static_assert(kLocalTestBindingLabel.size() == 20);

}  // namespace

// nullopt is how SecureFrameReader recognises an unknown type, so a new frame type needs a case
// here as well as in decodeItem.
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
    default:
      return std::nullopt;
  }
}

std::shared_ptr<SecureTransportParameters> SecureTransport::makeParameters(
    const SecureTransportParameters::KeyTable& keys, std::chrono::seconds connectionTimeout) {
  return std::make_shared<SecureTransportParameters>(keys, connectionTimeout);
}

std::string_view SecureTransport::bindingLabel() {
  // Both peers must use identical label bytes, or their exported bindings differ.
  return kLocalTestBindingLabel;
}

}  // namespace kestrune::core
