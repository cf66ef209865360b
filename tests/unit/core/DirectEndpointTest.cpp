/*
 * Checks the parsing and classification of IPv4 text, then the endpoint state that relies on it. A
 * DirectEndpointState carries a generation, a revision and an optional endpoint, and its validity
 * depends on the endpoint's host being a public address. Its JSON form must survive a round trip
 * and refuse malformed objects by throwing JsonError.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/DirectEndpointState.hpp"
#include "core/JsonObject.hpp"
#include "core/PublicIPv4.hpp"

using namespace kestrune::core;
using nlohmann::json;

namespace {
// Dereferences the parse result unchecked, so only well-formed UUID text may be passed.
Uuid uuid(const char* text) {
  return *Uuid::parse(text);
}
const Uuid generationG = *Uuid::parse("12345678-1234-1234-1234-123456789ABC");
}  // namespace

TEST(PublicIPv4, DottedQuadParsing) {
  struct Case {
    std::string text;
    bool parses;
  };
  // Leading zeros are refused because some parsers read them as octal, while a lone 0 is fine. The
  // last row gives its length explicitly, 8 for seven characters and a NUL, since building it from
  // the bare literal would stop at the NUL and test a valid address.
  const Case cases[] = {
      {"1.2.3.4", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"01.2.3.4", false},
      {"00.1.2.3", false},
      {"1.2.3.00", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"256.1.1.1", false},
      {"1.2.3.999", false},
      {"1000.1.1.1", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1.2.3.4\n", false},
      {"1.2.3.a", false},
      {"0x1.2.3.4", false},
      {"+1.2.3.4", false},
      {"1.2.3.-4", false},
      {"", false},
      {"...", false},
      {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublicIPv4::parseDottedQuad(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(PublicIPv4::parse(c.text).has_value(), c.parses) << c.text;
  }
  EXPECT_EQ(PublicIPv4::parse("192.0.2.200"), (PublicIPv4::Octets{192, 0, 2, 200}));
}

TEST(PublicIPv4, ReservedAndPrivateRanges) {
  struct Case {
    const char* text;
    bool isPublic;
  };
  const Case cases[] = {
      {"0.0.0.0", false},        {"0.255.1.1", false},       {"1.1.1.1", true},
      {"9.255.255.255", true},   {"10.0.0.1", false},        {"11.0.0.1", true},
      {"100.63.255.255", true},  {"100.64.0.0", false},      {"100.127.255.255", false},
      {"100.128.0.1", true},     {"126.255.255.255", true},  {"127.0.0.1", false},
      {"128.0.0.1", true},       {"169.253.1.1", true},      {"169.254.1.1", false},
      {"169.255.1.1", true},     {"172.15.0.1", true},       {"172.16.0.1", false},
      {"172.31.255.255", false}, {"172.32.0.1", true},       {"192.0.0.8", false},
      {"192.0.1.1", true},       {"192.0.2.200", false},     {"192.0.3.1", true},
      {"192.88.99.1", false},    {"192.88.98.1", true},      {"192.167.1.1", true},
      {"192.168.1.1", false},    {"192.169.1.1", true},      {"198.17.0.1", true},
      {"198.18.0.1", false},     {"198.19.255.255", false},  {"198.20.0.1", true},
      {"198.51.100.7", false},   {"198.51.101.7", true},     {"203.0.113.9", false},
      {"203.0.114.9", true},     {"223.1.2.3", true},        {"223.255.255.255", true},
      {"224.0.0.1", false},      {"255.255.255.255", false}, {"example.com", false},
      {"1.2.3", false},          {"01.2.3.4", false},        {"1.2.3.4 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicIPv4::isPublic(c.text), c.isPublic) << c.text;

  for (const char* shared : {"100.64.0.0", "100.100.1.1", "100.127.255.255"}) {
    EXPECT_TRUE(PublicIPv4::isSharedAddressSpace(shared)) << shared;
  }
  // The last two are refused for their form, three parts and a leading zero, although their
  // numbers point into the range.
  for (const char* other : {"100.63.255.255", "100.128.0.0", "10.64.0.1", "100.64.0", "100.064.0.1"}) {
    EXPECT_FALSE(PublicIPv4::isSharedAddressSpace(other)) << other;
  }
}

TEST(DirectEndpointState, ValidityAndJson) {
  // Having no endpoint is a valid state, and its JSON leaves the key out instead of writing null.
  const DirectEndpointState none{generationG, 0, std::nullopt};
  EXPECT_TRUE(none.isValid());
  const json noneJson = none.toJson();
  EXPECT_EQ(noneJson, json::parse(R"({"generation":"12345678-1234-1234-1234-123456789ABC","revision":0})"));
  EXPECT_EQ(DirectEndpointState::fromJson(noneJson), none);

  // The largest revision goes through real text here, because a reader that used doubles would
  // round 2^64 - 1. The host is in 198.51.101.x since 198.51.100.x is a reserved range and would
  // make the state invalid.
  const DirectEndpointState mapped{generationG, UINT64_MAX, ConnectionEndpoint{"198.51.101.7", 40000}};
  EXPECT_TRUE(mapped.isValid());
  EXPECT_EQ(DirectEndpointState::fromJson(json::parse(writeJsonText(mapped.toJson()))), mapped);
  EXPECT_NE(mapped, (DirectEndpointState{generationG, UINT64_MAX, std::nullopt}));

  // A private address, a host name, port 0 and an empty host each make the state invalid, though
  // the generation and revision are fine.
  for (const ConnectionEndpoint& endpoint :
       {ConnectionEndpoint{"10.0.0.2", 40000}, ConnectionEndpoint{"home.example.net", 40000},
        ConnectionEndpoint{"198.51.101.7", 0}, ConnectionEndpoint{"", 40000}}) {
    EXPECT_FALSE((DirectEndpointState{generationG, 1, endpoint}.isValid())) << endpoint.host;
  }

  // Both generation and revision are required, a negative revision must not wrap to a huge
  // unsigned one, and an endpoint that is present must be complete.
  for (const char* bad :
       {R"({"revision":1})", R"({"generation":"12345678-1234-1234-1234-123456789ABC"})",
        R"({"generation":"12345678-1234-1234-1234-123456789ABC","revision":-1})",
        R"({"generation":"G","revision":1})",
        R"({"generation":"12345678-1234-1234-1234-123456789ABC","revision":1,"endpoint":{"host":"x"}})"}) {
    EXPECT_THROW(DirectEndpointState::fromJson(json::parse(bad)), JsonError) << bad;
  }
  // Lowercase UUID text equals its uppercase form, and 18446744073709551615 is UINT64_MAX.
  EXPECT_EQ(DirectEndpointState::fromJson(json::parse(
                R"({"generation":"12345678-1234-1234-1234-123456789abc","revision":18446744073709551615})")),
            (DirectEndpointState{uuid("12345678-1234-1234-1234-123456789ABC"), UINT64_MAX, std::nullopt}));
}
