/*
 * Checks the direct-connection types from address text up to the ordered list of endpoints to try.
 * The address checks come first because the later rules lean on them: a state counts as valid only
 * if its endpoint, when it has one, is a public dotted quad with a nonzero port. The tracker then
 * takes such states in revision order within one generation, and the plan merges the LAN,
 * automatic and manual endpoints of a host into distinct candidates. Most tests are tables, and
 * each failure prints the input that caused it. The tracker test is the exception to independent
 * rows, since its steps share one tracker and depend on their order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/direct/DirectConnectionIdentity.hpp"
#include "core/direct/DirectConnectionPlan.hpp"
#include "core/direct/DirectEndpointState.hpp"
#include "core/direct/DirectEndpointTracker.hpp"
#include "core/direct/PublicIPv4.hpp"
#include "core/json/JsonObject.hpp"

using namespace kestrune::core;
using nlohmann::json;

namespace {
// Dereferences the parse result unchecked, so the text must be a well-formed UUID; a typo here
// would be undefined behaviour rather than a failed expectation.
Uuid uuid(const char* text) {
  return *Uuid::parse(text);
}
const Uuid generationG = *Uuid::parse("12345678-1234-1234-1234-123456789ABC");
}  // namespace

// Both entry points must give the same verdict on every row, so a leniency added to one of them
// shows up at once.
TEST(PublicIPv4, DottedQuadParsing) {
  struct Case {
    std::string text;
    bool parses;
  };
  // Exactly four decimal parts of 0 to 255 parse, with no sign, space or leading zero; a lone 0 is
  // fine but 00 and 01 are not. The last row passes an explicit length of 8 so that the NUL after
  // the seven visible characters is part of the string; built from a plain literal it would end
  // before the NUL and parse.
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
  // Octets come out in reading order, first part first.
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
  // The last two are malformed rather than out of range: one has three parts, the other a leading
  // zero in 064. Neither may be read as 100.64.x.x.
  for (const char* other : {"100.63.255.255", "100.128.0.0", "10.64.0.1", "100.64.0", "100.064.0.1"}) {
    EXPECT_FALSE(PublicIPv4::isSharedAddressSpace(other)) << other;
  }
}

TEST(DirectEndpointState, ValidityAndJson) {
  // Revision 0 without an endpoint is a valid state, and its JSON leaves the endpoint key out
  // rather than writing null.
  const DirectEndpointState none{generationG, 0, std::nullopt};
  EXPECT_TRUE(none.isValid());
  const json noneJson = none.toJson();
  EXPECT_EQ(noneJson, json::parse(R"({"generation":"12345678-1234-1234-1234-123456789ABC","revision":0})"));
  EXPECT_EQ(DirectEndpointState::fromJson(noneJson), none);

  // The largest revision goes through real JSON text, not just a JSON value, because a detour
  // through a double would round it and break the equality.
  const DirectEndpointState mapped{generationG, UINT64_MAX, ConnectionEndpoint{"198.51.101.7", 40000}};
  EXPECT_TRUE(mapped.isValid());
  EXPECT_EQ(DirectEndpointState::fromJson(json::parse(writeJsonText(mapped.toJson()))), mapped);
  EXPECT_NE(mapped, (DirectEndpointState{generationG, UINT64_MAX, std::nullopt}));

  // One fault per row: a private address, a host name, a zero port and an empty host. A host name
  // is refused here although the connection plan accepts one as a manual endpoint.
  for (const ConnectionEndpoint& endpoint :
       {ConnectionEndpoint{"10.0.0.2", 40000}, ConnectionEndpoint{"home.example.net", 40000},
        ConnectionEndpoint{"198.51.101.7", 0}, ConnectionEndpoint{"", 40000}}) {
    EXPECT_FALSE((DirectEndpointState{generationG, 1, endpoint}.isValid())) << endpoint.host;
  }

  // In order: no generation, no revision, a negative revision, a generation that is no UUID, and
  // an endpoint without a port. Reading throws instead of filling in defaults.
  for (const char* bad :
       {R"({"revision":1})", R"({"generation":"12345678-1234-1234-1234-123456789ABC"})",
        R"({"generation":"12345678-1234-1234-1234-123456789ABC","revision":-1})",
        R"({"generation":"G","revision":1})",
        R"({"generation":"12345678-1234-1234-1234-123456789ABC","revision":1,"endpoint":{"host":"x"}})"}) {
    EXPECT_THROW(DirectEndpointState::fromJson(json::parse(bad)), JsonError) << bad;
  }
  // The generation is compared as a UUID, not as text, so a lower-case spelling equals the
  // upper-case one.
  EXPECT_EQ(DirectEndpointState::fromJson(json::parse(
                R"({"generation":"12345678-1234-1234-1234-123456789abc","revision":18446744073709551615})")),
            (DirectEndpointState{uuid("12345678-1234-1234-1234-123456789ABC"), UINT64_MAX, std::nullopt}));
}

// The first valid state fixes the generation. After that only a strictly higher revision of that
// same generation is taken, until a reset.
TEST(DirectEndpointTracker, NewerRevisionOfOneGenerationOnly) {
  DirectEndpointTracker tracker;
  const ConnectionEndpoint mapped{"198.51.101.7", 40000};
  const Uuid otherGeneration = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

  // An invalid state is refused even as the first one.
  EXPECT_FALSE(tracker.accept({generationG, 9, ConnectionEndpoint{"10.0.0.2", 40000}}));
  EXPECT_FALSE(tracker.accept({generationG, 9, ConnectionEndpoint{"home.example.net", 40000}}));
  EXPECT_FALSE(tracker.accept({generationG, 9, ConnectionEndpoint{"198.51.101.7", 0}}));
  // The refused states left no trace; had one of them set revision 9, the valid revision 5 below
  // would be turned down.
  EXPECT_EQ(tracker.generation(), std::nullopt);

  EXPECT_TRUE(tracker.accept({generationG, 5, mapped}));
  struct Step {
    DirectEndpointState state;
    bool taken;
  };
  // The rows run in order against one tracker that stands at revision 5. The invalid revision 7
  // must not advance it, or the following revision 6 would be refused. Revision 6 has no endpoint
  // and is still taken, so a newer state can withdraw an address. The same revision with a
  // different endpoint is not news, and a foreign generation stays out even at revision 100.
  const Step steps[] = {
      {{generationG, 5, mapped}, false},
      {{generationG, 4, mapped}, false},
      {{otherGeneration, 100, mapped}, false},
      {{generationG, 7, ConnectionEndpoint{"10.0.0.2", 40000}}, false},
      {{generationG, 6, std::nullopt}, true},
      {{generationG, 6, mapped}, false},
      {{generationG, UINT64_MAX, mapped}, true},
      {{generationG, UINT64_MAX, mapped}, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(tracker.accept(step.state), step.taken) << step.state.revision;
  }
  EXPECT_EQ(tracker.generation(), generationG);
  EXPECT_EQ(tracker.revision(), UINT64_MAX);

  // Reset forgets the generation as well as the revision, so the other generation can start again
  // at revision 0. From then on the former one is the foreign one and is refused, although its
  // revision 1 is higher.
  tracker.reset();
  EXPECT_EQ(tracker.revision(), std::nullopt);
  EXPECT_TRUE(tracker.accept({otherGeneration, 0, std::nullopt}));
  EXPECT_FALSE(tracker.accept({generationG, 1, mapped}));
}

TEST(DirectConnectionPlan, OrderedValidDistinctCandidates) {
  // Starts from a value-initialized host and sets only the four fields that matter here, so the
  // remaining ones hold the same defaults in each case.
  const auto makeHost = [](std::string lan, std::uint16_t port, std::optional<ConnectionEndpoint> automatic,
                           std::optional<ConnectionEndpoint> manual) {
    TrustedHost host{};
    host.host = std::move(lan);
    host.port = port;
    host.automaticExternalEndpoint = std::move(automatic);
    host.externalEndpoint = std::move(manual);
    return host;
  };
  using Candidates = std::vector<DirectConnectionCandidate>;
  const ConnectionEndpoint lan{"192.168.1.20", 52781};
  const ConnectionEndpoint automatic{"198.51.101.7", 40000};
  const ConnectionEndpoint manual{"home.example.net", 443};

  // The order is part of the contract: local first, then the automatic external endpoint, then the
  // manual one.
  EXPECT_EQ(DirectConnectionPlan::candidates(makeHost(lan.host, lan.port, automatic, manual)),
            (Candidates{{ConnectionRoute::local, lan},
                        {ConnectionRoute::external, automatic},
                        {ConnectionRoute::external, manual}}));
  // A reserved automatic endpoint is skipped.
  EXPECT_EQ(DirectConnectionPlan::candidates(
                makeHost(lan.host, lan.port, ConnectionEndpoint{"10.0.0.5", 40000}, manual)),
            (Candidates{{ConnectionRoute::local, lan}, {ConnectionRoute::external, manual}}));
  // The same host in another letter case and the same port is one candidate; the first one wins as written.
  EXPECT_EQ(DirectConnectionPlan::candidates(
                makeHost("My-Mac.local", 52781, std::nullopt, ConnectionEndpoint{"my-mac.LOCAL", 52781})),
            (Candidates{{ConnectionRoute::local, {"My-Mac.local", 52781}}}));
  // Same host, another port: both kept.
  EXPECT_EQ(DirectConnectionPlan::candidates(
                makeHost("198.51.101.7", 52781, automatic, ConnectionEndpoint{"198.51.101.7", 52781})),
            (Candidates{{ConnectionRoute::local, {"198.51.101.7", 52781}},
                        {ConnectionRoute::external, automatic}}));
  // Invalid entries are left out without taking a place.
  EXPECT_EQ(DirectConnectionPlan::candidates(makeHost("", 52781, ConnectionEndpoint{"198.51.101.7", 0},
                                                      ConnectionEndpoint{"bad host", 1})),
            Candidates{});
  // A zero port drops the LAN entry although its host is fine, and the manual endpoint moves up to
  // first place.
  EXPECT_EQ(DirectConnectionPlan::candidates(makeHost(lan.host, 0, std::nullopt, manual)),
            (Candidates{{ConnectionRoute::external, manual}}));
}

// The UUID text form is upper case elsewhere, so the service name has to lower it explicitly
// behind its prefix.
TEST(DirectConnectionIdentity, ServiceNameIsLowerCase) {
  EXPECT_EQ(DirectConnectionIdentity::serviceName(uuid("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D")),
            "kr-0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
}
