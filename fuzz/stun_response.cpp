// Feeds arbitrary datagrams to the STUN response reader and checks what it
// accepts against the rules a reader of a hostile network must keep.
#include <cstddef>
#include <cstdint>

#include "core/direct/PublicIPv4.hpp"
#include "core/stun/STUNMessage.hpp"

namespace {

using kestrune::core::ByteView;
namespace STUNMessage = kestrune::core::STUNMessage;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView datagram(data, size);
  // Use the datagram's own transaction ID when it has one, so that the
  // attribute walk is reached; else a fixed one.
  static const std::uint8_t fixed[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const ByteView id = size >= 20 ? datagram.subspan(8, 12) : ByteView(fixed, 12);
  for (const bool allowNonRoutable : {false, true}) {
    const auto result = STUNMessage::parseBindingResponse(datagram, id, allowNonRoutable);
    if (!result) continue;
    require(size >= STUNMessage::headerLength && size <= STUNMessage::maxMessageLength);
    require((size - 20) % 4 == 0 && size > 20);
    require(result->endpoint.port != 0);
    require(result->transactionID.size() == 12);
    const auto octets = kestrune::core::PublicIPv4::parseDottedQuad(result->endpoint.host);
    require(octets.has_value());
    if (!allowNonRoutable) require(kestrune::core::PublicIPv4::isPublic(result->endpoint.host));
    // What was read can be written back and read again to the same endpoint.
    const auto rebuilt = STUNMessage::bindingSuccessResponse(id, result->endpoint.host, result->endpoint.port, true);
    require(rebuilt.has_value());
    const auto again = STUNMessage::parseBindingResponse(*rebuilt, id, allowNonRoutable);
    require(again.has_value() && again->endpoint == result->endpoint);
  }
  return 0;
}
