/*
 * Builds STUN Binding requests and takes the mapped IPv4 endpoint out of a success response.
 * parseBindingResponse() checks the header, then walks the attributes with each read kept inside
 * the datagram, and only afterwards decides which address to report. bindingSuccessResponse()
 * writes the same layout that the parser reads. Integers are big-endian on the wire and in host
 * order in between.
 */
#include "core/stun/STUNMessage.hpp"

#include <algorithm>
#include <string>

#include "core/base/Crypto.hpp"
#include "core/direct/PublicIPv4.hpp"

namespace kestrune::core::STUNMessage {

namespace {

// XOR-ed ports use the upper half of the cookie, 0x2112: port 3478 (0x0D96) travels as 0x2C84, and
// the same XOR restores it.
constexpr std::uint16_t cookieHigh = static_cast<std::uint16_t>(magicCookie >> 16);

struct MappedAddress {
  std::uint16_t port = 0;
  std::uint32_t address = 0;
};

// An IPv4 address attribute value: reserved byte, family 0x01, port, address.
std::optional<MappedAddress> readAddressValue(ByteView value, bool xored) {
  // An IPv6 value has 16 address bytes and family 0x02, so it is turned away here.
  if (value.size() != 8 || value[1] != 0x01) return std::nullopt;
  MappedAddress mapped{readUInt16BigEndian(2, value), readUInt32BigEndian(4, value)};
  if (xored) {
    mapped.port ^= cookieHigh;
    mapped.address ^= magicCookie;
  }
  return mapped;
}

std::string dottedQuad(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

Expected<Bytes, ConnectError> makeTransactionID() {
  return Crypto::randomBytes(transactionIDLength);
}

Bytes bindingRequest(ByteView transactionID) {
  Bytes request = withReservedCapacity(headerLength);
  appendUInt16BigEndian(request, bindingRequestType);
  // The length field does not count the 20-byte header, and this request carries no attributes.
  appendUInt16BigEndian(request, 0);
  appendUInt32BigEndian(request, magicCookie);
  const std::size_t used = std::min(transactionID.size(), transactionIDLength);
  appendRawBytes(request, transactionID.first(used));
  // Pads a short ID with zeros; with a 12-byte ID the size is already 20 and nothing changes.
  request.resize(headerLength, 0);
  return request;
}

std::optional<STUNBindingResult> parseBindingResponse(ByteView datagram, ByteView transactionID,
                                                      bool allowNonRoutable) {
  if (transactionID.size() != transactionIDLength) return std::nullopt;
  if (datagram.size() < headerLength || datagram.size() > maxMessageLength) return std::nullopt;
  if (readUInt16BigEndian(0, datagram) != bindingSuccessType) return std::nullopt;
  const std::size_t length = readUInt16BigEndian(2, datagram);
  // The declared length must account for the datagram exactly: 12 goes with 32 bytes received.
  // Being a multiple of 4, it also matches the padding used in the walk below.
  if (length == 0 || length % 4 != 0 || headerLength + length != datagram.size()) return std::nullopt;
  if (readUInt32BigEndian(4, datagram) != magicCookie) return std::nullopt;
  if (!std::equal(transactionID.begin(), transactionID.end(), datagram.begin() + 8)) return std::nullopt;

  std::optional<MappedAddress> mapped;
  std::optional<MappedAddress> xorMapped;
  std::size_t offset = headerLength;
  std::size_t examined = 0;
  while (offset < datagram.size()) {
    if (examined == maxAttributes) return std::nullopt;
    ++examined;
    if (offset + 4 > datagram.size()) return std::nullopt;
    const std::uint16_t type = readUInt16BigEndian(offset, datagram);
    const std::size_t valueLength = readUInt16BigEndian(offset + 2, datagram);
    const std::size_t valueStart = offset + 4;
    // Padding is not counted in an attribute's own length: a value of 5 bytes occupies 8, so the
    // next attribute begins 12 bytes after this one did.
    const std::size_t paddedEnd = valueStart + ((valueLength + 3) & ~std::size_t{3});
    if (paddedEnd > datagram.size()) return std::nullopt;
    const ByteView value = datagram.subspan(valueStart, valueLength);
    if (type == mappedAddressType) {
      // A malformed address value is passed over without failing the message. If a type repeats,
      // its last readable value is kept.
      if (auto found = readAddressValue(value, false)) mapped = found;
    } else if (type == xorMappedAddressType) {
      if (auto found = readAddressValue(value, true)) xorMapped = found;
    }
    offset = paddedEnd;
  }

  // The XOR form is preferred because some NATs rewrite a plain address they recognise inside the
  // payload.
  const std::optional<MappedAddress> chosen = xorMapped ? xorMapped : mapped;
  if (!chosen || chosen->port == 0) return std::nullopt;
  const std::uint32_t a = chosen->address;
  if (!allowNonRoutable &&
      PublicIPv4::isReserved(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                             static_cast<std::uint8_t>(a >> 8))) {
    return std::nullopt;
  }
  return STUNBindingResult{ConnectionEndpoint{dottedQuad(a), chosen->port},
                           Bytes(transactionID.begin(), transactionID.end())};
}

std::optional<Bytes> bindingSuccessResponse(ByteView transactionID, std::string_view host, std::uint16_t port,
                                            bool xorMapped) {
  if (transactionID.size() != transactionIDLength || port == 0) return std::nullopt;
  const auto octets = PublicIPv4::parseDottedQuad(host);
  if (!octets) return std::nullopt;
  std::uint32_t address = (std::uint32_t{(*octets)[0]} << 24) | (std::uint32_t{(*octets)[1]} << 16) |
                          (std::uint32_t{(*octets)[2]} << 8) | std::uint32_t{(*octets)[3]};
  // The XOR is applied to host-order values before they are written, mirroring readAddressValue(),
  // which undoes it after reading.
  if (xorMapped) {
    port ^= cookieHigh;
    address ^= magicCookie;
  }
  Bytes response = withReservedCapacity(32);
  appendUInt16BigEndian(response, bindingSuccessType);
  // One attribute: a 4-byte attribute header and 8 bytes of value, 32 bytes with the message
  // header.
  appendUInt16BigEndian(response, 12);
  appendUInt32BigEndian(response, magicCookie);
  appendRawBytes(response, transactionID);
  appendUInt16BigEndian(response, xorMapped ? xorMappedAddressType : mappedAddressType);
  appendUInt16BigEndian(response, 8);
  response.push_back(0);
  response.push_back(0x01);
  appendUInt16BigEndian(response, port);
  appendUInt32BigEndian(response, address);
  return response;
}

}  // namespace kestrune::core::STUNMessage
