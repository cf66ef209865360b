/*
 * Checks the STUN code from both sides: the bytes it writes for requests and success responses,
 * and what it reads back from a datagram. The helpers build wire-format datagrams by hand, so the
 * parser is tested against bytes that its own builder did not produce. Attributes go into
 * `response`, which pads them and puts the 20-byte header in front; the tests then bend single
 * fields or cut the result. The round trip at the end joins the library's builder and parser, so
 * an error shared by both would show only in the hand-built cases.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/stun/STUNMessage.hpp"

using namespace kestrune::core;

namespace {

// Twelve different bytes, so a shifted, reordered or shortened ID cannot compare equal by
// accident.
const Bytes transaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The value is held without padding; `response` derives the length field from its size and adds
// the padding itself.
struct Attribute {
  std::uint16_t type;
  Bytes value;
};

// Gives the 8-byte value of an IPv4 address attribute: a zero byte, the family, then port and
// address in big-endian order. The address stays four bytes long even when a test passes family 2.
Bytes addressValue(std::uint8_t family, std::uint16_t port, std::uint32_t address) {
  Bytes value = {0, family};
  appendUInt16BigEndian(value, port);
  appendUInt32BigEndian(value, address);
  return value;
}

Attribute mapped(std::uint16_t port, std::uint32_t address) {
  return {STUNMessage::mappedAddressType, addressValue(1, port, address)};
}

// Port and address are masked here because the parser undoes the mask: port 5000 (0x1388) goes out
// as 0x329A. Port 0 goes out as 0x2112, so a zero port can be noticed only after unmasking.
Attribute xorMapped(std::uint16_t port, std::uint32_t address) {
  return {STUNMessage::xorMappedAddressType,
          addressValue(1, port ^ 0x2112, address ^ STUNMessage::magicCookie)};
}

// A response of the given type, cookie and transaction; `lengthDelta` bends
// the header's message length away from the true one.
Bytes response(const std::vector<Attribute>& attributes, std::uint16_t type = STUNMessage::bindingSuccessType,
               std::uint32_t cookie = STUNMessage::magicCookie, const Bytes& id = transaction,
               int lengthDelta = 0) {
  // The body is built first because the header needs its padded size. Each attribute's own length
  // field keeps the unpadded size: a value of 3 bytes is announced as 3 but takes 4, and the
  // message length counts 4 + 4 = 8 for it.
  Bytes body;
  for (const auto& attribute : attributes) {
    appendUInt16BigEndian(body, attribute.type);
    appendUInt16BigEndian(body, static_cast<std::uint16_t>(attribute.value.size()));
    appendRawBytes(body, attribute.value);
    while (body.size() % 4 != 0) body.push_back(0);
  }
  Bytes out;
  appendUInt16BigEndian(out, type);
  // The sum is taken as a signed int so that a negative `lengthDelta` works: a 12-byte body with
  // -2 is announced as 10.
  appendUInt16BigEndian(out, static_cast<std::uint16_t>(static_cast<int>(body.size()) + lengthDelta));
  appendUInt32BigEndian(out, cookie);
  appendRawBytes(out, id);
  appendRawBytes(out, body);
  return out;
}

// Each octet is widened before the shift. A plain `std::uint8_t` would be promoted to int, and 203
// << 24 does not fit in a 32-bit signed int.
constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

}  // namespace

TEST(STUNMessage, BindingRequestLayoutAndTransactionLength) {
  // The expected bytes are the type, a zero length as there are no attributes, the cookie, and the
  // ID from offset 8.
  const Bytes request = STUNMessage::bindingRequest(transaction);
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                          3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  EXPECT_EQ(request, expected);

  // A request accepts an ID of the wrong length: a short one is filled up with zeros at the end, a
  // long one loses its tail. The 1 at index 12 is the first byte to be cut, so it would show up if
  // the end of the ID were kept instead of the start.
  const Bytes shortID = STUNMessage::bindingRequest(Bytes{9, 9, 9, 9, 9});
  EXPECT_EQ(Bytes(shortID.begin() + 8, shortID.end()), (Bytes{9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0}));
  Bytes longID(16, 7);
  longID[12] = 1;
  const Bytes cut = STUNMessage::bindingRequest(longID);
  ASSERT_EQ(cut.size(), 20u);
  EXPECT_EQ(Bytes(cut.begin() + 8, cut.end()), Bytes(12, 7));

  const auto id = STUNMessage::makeTransactionID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 12u);
}

TEST(STUNMessage, ParsingTable) {
  const std::uint32_t publicA = ip(203, 1, 113, 7);  // not in 203.0.113/24
  const std::uint32_t publicB = ip(198, 52, 1, 9);
  // The usable address is the 65th attribute, behind 64 empty ones. The datagram is only 20 + 64 *
  // 4 + 12 = 288 bytes, so its size cannot be the reason for the refusal.
  Bytes tooManyAttributes;
  {
    std::vector<Attribute> many(64, Attribute{0x8022, {}});
    many.push_back(xorMapped(5000, publicA));
    tooManyAttributes = response(many);
  }
  Bytes truncatedAttribute = response({xorMapped(5000, publicA)});
  // Byte 3 is the low byte of the message length. Setting it to 4 and cutting at 20 + 4 bytes
  // keeps header and datagram in agreement, so the parser gets as far as the attribute, which
  // still announces 8 value bytes with none left.
  truncatedAttribute[3] = 4;  // the message now ends inside the attribute's value
  truncatedAttribute.resize(24);
  Bytes overrunningValue = response({xorMapped(5000, publicA)});
  // Offsets 22 and 23 hold the first attribute's value length. It now says 12 while 8 bytes
  // remain.
  overrunningValue[22] = 0;
  overrunningValue[23] = 12;  // value length beyond the message end

  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::string> host;
    // Compared only when a host is expected, so refused cases can leave it at 0.
    std::uint16_t port = 0;
    bool allowNonRoutable = false;
  };
  // Most refusal rows change one thing in an otherwise usable response. The -2 row breaks two
  // rules at once, since 10 is no multiple of 4 and also differs from the 12 bytes that follow. A
  // second 0x0020 attribute with a 20-byte value shows that an unusable one is passed over and the
  // search goes on.
  const std::vector<Case> cases = {
      {"xor-mapped alone", response({xorMapped(40000, publicA)}), "203.1.113.7", 40000},
      {"mapped alone", response({mapped(40001, publicB)}), "198.52.1.9", 40001},
      {"xor-mapped wins over mapped", response({mapped(1111, publicB), xorMapped(2222, publicA)}),
       "203.1.113.7", 2222},
      {"xor-mapped wins in either order", response({xorMapped(2222, publicA), mapped(1111, publicB)}),
       "203.1.113.7", 2222},
      {"last occurrence counts", response({xorMapped(1, publicB), xorMapped(2, publicA)}), "203.1.113.7", 2},
      {"xor port 0 refused, no fall-back", response({mapped(1111, publicB), xorMapped(0, publicA)}),
       std::nullopt},
      {"mapped port 0 refused", response({mapped(0, publicB)}), std::nullopt},
      {"unknown attributes and odd lengths skipped",
       response({{0x8022, Bytes{'a', 'b', 'c'}}, {0x0020, Bytes(20, 0)}, xorMapped(7, publicA)}),
       "203.1.113.7", 7},
      {"IPv6 family skipped", response({{0x0020, addressValue(2, 9, publicA)}}), std::nullopt},
      {"wrong transaction",
       response({xorMapped(5, publicA)}, 0x0101, STUNMessage::magicCookie, Bytes(12, 0xEE)), std::nullopt},
      {"wrong cookie", response({xorMapped(5, publicA)}, 0x0101, 0x2112A443), std::nullopt},
      {"not a success response", response({xorMapped(5, publicA)}, 0x0111), std::nullopt},
      {"length disagrees with datagram",
       response({xorMapped(5, publicA)}, 0x0101, 0x2112A442, transaction, 4), std::nullopt},
      {"length not a multiple of 4", response({xorMapped(5, publicA)}, 0x0101, 0x2112A442, transaction, -2),
       std::nullopt},
      {"no attributes", response({}), std::nullopt},
      {"header only, short", Bytes(19, 0), std::nullopt},
      {"more than 64 attributes", tooManyAttributes, std::nullopt},
      {"attribute header cut", truncatedAttribute, std::nullopt},
      {"value beyond the end", overrunningValue, std::nullopt},
      {"private address refused", response({xorMapped(5, ip(192, 168, 1, 20))}), std::nullopt},
      {"private address allowed", response({xorMapped(5, ip(192, 168, 1, 20))}), "192.168.1.20", 5, true},
      {"loopback refused", response({xorMapped(5, ip(127, 0, 0, 1))}), std::nullopt},
      {"multicast refused", response({xorMapped(5, ip(224, 0, 0, 1))}), std::nullopt},
      {"loopback allowed", response({xorMapped(5, ip(127, 0, 0, 1))}), "127.0.0.1", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = STUNMessage::parseBindingResponse(c.datagram, transaction, c.allowNonRoutable);
    // Must stop the test on a mismatch: the lines below dereference both optionals, and this
    // equality is what guarantees that `c.host` is set whenever `result` is.
    ASSERT_EQ(result.has_value(), c.host.has_value());
    if (!result) continue;
    EXPECT_EQ(result->endpoint.host, *c.host);
    EXPECT_EQ(result->endpoint.port, c.port);
    EXPECT_EQ(result->transactionID, transaction);
  }
}

TEST(STUNMessage, SixtyFourAttributesAreStillRead) {
  // The address sits in the 64th and last permitted place, the counterpart of the refused 65th in
  // the table.
  std::vector<Attribute> attributes(63, Attribute{0x8022, {}});
  attributes.push_back(xorMapped(9, ip(8, 8, 4, 4)));
  EXPECT_TRUE(STUNMessage::parseBindingResponse(response(attributes), transaction, false));
}

TEST(STUNMessage, DatagramSizeBounds) {
  // 1280 bytes is the largest accepted; one byte of padding attribute more is refused.
  std::vector<Attribute> big = {xorMapped(9, ip(8, 8, 4, 4)), {0x8022, Bytes(1280 - 20 - 12 - 4, 0)}};
  const Bytes atLimit = response(big);
  ASSERT_EQ(atLimit.size(), 1280u);
  EXPECT_TRUE(STUNMessage::parseBindingResponse(atLimit, transaction, false));
  // Growing by 4 keeps the value aligned, so the message length stays a multiple of 4 and the
  // 1284-byte size is the only thing wrong.
  big[1].value.resize(big[1].value.size() + 4);
  EXPECT_FALSE(STUNMessage::parseBindingResponse(response(big), transaction, false));
}

TEST(STUNMessage, TransactionIDMustBeTwelveBytes) {
  // Unlike `bindingRequest`, which pads or cuts the ID, parsing and building a response refuse one
  // of another length.
  const Bytes datagram = response({xorMapped(5, ip(8, 8, 8, 8))});
  EXPECT_FALSE(STUNMessage::parseBindingResponse(datagram, Bytes(11, 1), false));
  EXPECT_FALSE(STUNMessage::bindingSuccessResponse(Bytes(13, 1), "8.8.8.8", 5, true));
}

TEST(STUNMessage, SuccessResponseRoundTrips) {
  for (const bool xored : {true, false}) {
    const auto built = STUNMessage::bindingSuccessResponse(transaction, "93.184.216.34", 61000, xored);
    ASSERT_TRUE(built);
    // 20 header bytes, 4 for the attribute header and 8 for the IPv4 value. The attribute type
    // therefore starts at offset 20.
    EXPECT_EQ(built->size(), 32u);
    EXPECT_EQ(readUInt16BigEndian(20, *built), xored ? 0x0020 : 0x0001);
    const auto parsed = STUNMessage::parseBindingResponse(*built, transaction, false);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->endpoint, (ConnectionEndpoint{"93.184.216.34", 61000}));
  }
  // No response is built for port 0, for a host name, or for an octet with a leading zero.
  EXPECT_FALSE(STUNMessage::bindingSuccessResponse(transaction, "93.184.216.34", 0, true));
  EXPECT_FALSE(STUNMessage::bindingSuccessResponse(transaction, "example.com", 5, true));
  EXPECT_FALSE(STUNMessage::bindingSuccessResponse(transaction, "01.2.3.4", 5, true));
}
