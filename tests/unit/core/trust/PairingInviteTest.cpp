/*
 * Checks that a pairing invitation survives being written as a link and read back, and that
 * parseLink refuses malformed, out-of-range, expired or oversized links with the right error.
 * sampleInvite supplies a valid invitation, and the tables then change one thing at a time: the
 * link text, the JSON inside it, or the expiry. linkFor and dataOf convert between the JSON layer
 * and the link layer, so that a case can damage either one. Every parse gets its clock as an
 * argument, normally the shared constant now, so the results do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/Base64.hpp"
#include "core/json/JsonObject.hpp"
#include "core/trust/PairingInvite.hpp"

using namespace kestrune::core;
using nlohmann::json;

namespace {

const Date now{765'432'100.0};

// The expiry is 119 seconds after now (-1 + 120), inside the 180 seconds that the Expiry test
// shows to be the furthest accepted, so other tests never trip over it.
PairingInvite sampleInvite(bool withOptionals) {
  PairingInvite invite(*Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), "민지의 MacBook Pro",
                       "192.168.1.20", 49152, *Uuid::parse("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"),
                       Bytes(32, 0xFB), now.addingSeconds(-1 + 120), std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt);
  // These four fields account for the step from 8 to 12 JSON keys checked in LinkRoundTrips. The
  // automatic endpoint has to hold a numeric address outside the private ranges, as FieldChecks
  // shows, while the external one may be a name.
  if (withOptionals) {
    invite.externalEndpoint = ConnectionEndpoint{"home.example.net", 443};
    invite.automaticExternalEndpoint = ConnectionEndpoint{"198.51.101.7", 40000};
    invite.signalingURL = "wss://relay.example.com/v2";
    invite.presenceSecret = Bytes(32, 0x3E);
  }
  return invite;
}

// Wraps any JSON in a link without going through PairingInvite's own writer, so a case can carry
// values the typed fields cannot hold, such as text for the expiry.
std::string linkFor(const json& j) {
  const std::string text = j.dump();
  return std::string(PairingInvite::linkPrefix) +
         base64UrlEncodeUnpadded(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Assumes that the link starts with linkPrefix and cuts by length alone; a string shorter than the
// prefix makes substr throw.
std::string dataOf(const std::string& link) {
  return link.substr(PairingInvite::linkPrefix.size());
}

// The invitation's JSON bytes with a NUL and more text after them.
Bytes jsonWithTrailingNul(const std::string& link) {
  // The decoded result is dereferenced unchecked, so the link passed in must be one that
  // pairingLink wrote.
  Bytes bytes = *base64UrlDecodeUnpadded(dataOf(link));
  // The explicit length of 6 matters: built from the literal alone, the string would stop at the
  // leading NUL and add nothing.
  for (const char c : std::string("\0{\"x\":", 6)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

}  // namespace

TEST(PairingInvite, LinkRoundTrips) {
  for (const bool withOptionals : {false, true}) {
    const PairingInvite invite = sampleInvite(withOptionals);
    EXPECT_EQ(invite.version, 1);
    const auto link = invite.pairingLink();
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->starts_with("kestrune://pair?data="));
    // Only the data part is searched, because the prefix itself contains "/" and "=".
    EXPECT_EQ(dataOf(*link).find_first_of("+/="), std::string::npos);
    const auto parsed = PairingInvite::parseLink(*link, now);
    ASSERT_TRUE(parsed) << *link;
    EXPECT_EQ(*parsed, invite);
    // Absent optionals are left out of the JSON.
    EXPECT_EQ(invite.toJson().size(), withOptionals ? 12u : 8u);
  }
}

TEST(PairingInvite, LinkTextForms) {
  const std::string link = *sampleInvite(true).pairingLink();
  std::string padded = link;
  while (dataOf(padded).size() % 4 != 0) padded += "=";
  // The "padding kept" case only differs from "as written" if the sample's data length is not
  // already a multiple of 4. A change to sampleInvite that alters the JSON length can trip this,
  // and then needs a sample of another length.
  ASSERT_NE(padded, link);

  struct Case {
    std::string label;
    std::string text;
    bool accepted;
  };
  const std::string data = dataOf(link);
  // The 4096-byte limit counts the text as given, before white space is trimmed: the same short
  // link passes with spaces up to 4096 bytes and fails with one more. The "not base64" case
  // replaces character 8 instead of inserting one, so the length stays right and only the alphabet
  // is wrong. "truncated" drops 8 characters, two whole base64 groups, so the remaining length is
  // still one that base64 can have.
  const Case cases[] = {
      {"as written", link, true},
      {"padding kept", padded, true},
      {"surrounding white space", "  \t" + link + " \n", true},
      {"4096 bytes with trailing spaces", link + std::string(4096 - link.size(), ' '), true},
      {"4097 bytes with trailing spaces", link + std::string(4097 - link.size(), ' '), false},
      {"scheme in capitals", "KESTRUNE://pair?data=" + data, false},
      {"host in capitals", "kestrune://PAIR?data=" + data, false},
      {"other scheme", "https://pair?data=" + data, false},
      {"no authority", "kestrune:pair?data=" + data, false},
      {"path", "kestrune://pair/?data=" + data, false},
      {"user", "kestrune://me@pair?data=" + data, false},
      {"user and password", "kestrune://me:pw@pair?data=" + data, false},
      {"fragment", link + "#x", false},
      {"empty fragment", link + "#", false},
      {"second item", link + "&x=1", false},
      {"trailing separator", link + "&", false},
      {"other name", "kestrune://pair?d=" + data, false},
      {"name in capitals", "kestrune://pair?DATA=" + data, false},
      {"no value", "kestrune://pair?data", false},
      {"empty value", "kestrune://pair?data=", false},
      {"no query", "kestrune://pair", false},
      {"not base64", "kestrune://pair?data=" + data.substr(0, 8) + "!" + data.substr(9), false},
      {"trailing NUL after the JSON",
       "kestrune://pair?data=" + base64UrlEncodeUnpadded(jsonWithTrailingNul(link)), false},
      {"truncated", link.substr(0, link.size() - 8), false},
      {"base64 of no object", "kestrune://pair?data=" + base64UrlEncodeUnpadded(Bytes{'[', ']'}), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const auto parsed = PairingInvite::parseLink(c.text, now);
    EXPECT_EQ(parsed.hasValue(), c.accepted) << c.label;
    // The sample has not expired at now, so a refusal here must always be reported as invalid and
    // never as expired.
    if (!parsed) {
      EXPECT_EQ(parsed.error(), ConnectError::invalidInvite()) << c.label;
    }
  }
}

TEST(PairingInvite, FieldChecks) {
  // The full sample is used so that the optional keys exist and can be altered or erased.
  const json base = sampleInvite(true).toJson();
  struct Case {
    std::string label;
    // A plain function pointer is enough because the lambdas capture nothing. The JSON is passed
    // by value, so base stays intact for the next case.
    json (*mutate)(json);
    bool accepted;
  };
  const Case cases[] = {
      {"unchanged", [](json j) { return j; }, true},
      {"unknown key",
       [](json j) {
         j["future"] = 1;
         return j;
       },
       true},
      {"version 2",
       [](json j) {
         j["version"] = 2;
         return j;
       },
       false},
      {"no version",
       [](json j) {
         j.erase("version");
         return j;
       },
       false},
      {"secret 31 bytes",
       [](json j) {
         j["secret"] = base64Encode(Bytes(31, 1));
         return j;
       },
       false},
      {"secret 33 bytes",
       [](json j) {
         j["secret"] = base64Encode(Bytes(33, 1));
         return j;
       },
       false},
      {"port 0",
       [](json j) {
         // Ports run from 1 to 65535; this case and the next sit just outside each end.
         j["port"] = 0;
         return j;
       },
       false},
      {"port 65536",
       [](json j) {
         j["port"] = 65536;
         return j;
       },
       false},
      {"host with space",
       [](json j) {
         j["host"] = "my mac";
         return j;
       },
       false},
      {"empty host",
       [](json j) {
         j["host"] = "";
         return j;
       },
       false},
      {"host name 128 bytes",
       [](json j) {
         // The name limit counts bytes: 128 are accepted and 129 refused.
         j["hostName"] = std::string(128, 'm');
         return j;
       },
       true},
      {"host name 129 bytes",
       [](json j) {
         j["hostName"] = std::string(129, 'm');
         return j;
       },
       false},
      {"empty host name",
       [](json j) {
         j["hostName"] = "";
         return j;
       },
       false},
      {"bad host ID",
       [](json j) {
         j["hostID"] = "host";
         return j;
       },
       false},
      {"external port 0",
       [](json j) {
         j["externalEndpoint"]["port"] = 0;
         return j;
       },
       false},
      {"external host name",
       [](json j) {
         j["externalEndpoint"]["host"] = "a.example";
         return j;
       },
       true},
      {"automatic private",
       [](json j) {
         j["automaticExternalEndpoint"]["host"] = "10.0.0.5";
         return j;
       },
       false},
      {"automatic name",
       [](json j) {
         // The same name is accepted for externalEndpoint above, but the automatic endpoint takes
         // only a numeric address.
         j["automaticExternalEndpoint"]["host"] = "a.example";
         return j;
       },
       false},
      {"automatic port 0",
       [](json j) {
         j["automaticExternalEndpoint"]["port"] = 0;
         return j;
       },
       false},
      {"automatic absent",
       [](json j) {
         j.erase("automaticExternalEndpoint");
         return j;
       },
       true},
      {"automatic null",
       [](json j) {
         // An explicit null reads the same as a missing key for this optional field.
         j["automaticExternalEndpoint"] = nullptr;
         return j;
       },
       true},
      {"plain http signaling",
       [](json j) {
         // Plain http is refused even for the local machine.
         j["signalingURL"] = "http://localhost:8080";
         return j;
       },
       false},
      {"signaling with query",
       [](json j) {
         j["signalingURL"] = "wss://relay.example.com/?a";
         return j;
       },
       false},
      {"presence secret 16 bytes",
       [](json j) {
         j["presenceSecret"] = base64Encode(Bytes(16, 1));
         return j;
       },
       false},
      {"expiry as text",
       [](json j) {
         j["expiresAt"] = "soon";
         return j;
       },
       false},
  };
  for (const auto& c : cases) {
    const auto parsed = PairingInvite::parseLink(linkFor(c.mutate(base)), now);
    EXPECT_EQ(parsed.hasValue(), c.accepted) << c.label;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), ConnectError::invalidInvite()) << c.label;
    }
  }
}

TEST(PairingInvite, Expiry) {
  struct Case {
    double secondsAhead;
    // Empty means that the link is accepted.
    std::optional<ConnectError> error;
  };
  // The accepted window is more than 0 and at most 180 seconds ahead. An expiry equal to now has
  // already expired, while one beyond 180 seconds counts as invalid, not expired, because a
  // genuine invitation is not expected to live that long.
  const Case cases[] = {
      {-30, ConnectError::expiredInvite()},
      {0, ConnectError::expiredInvite()},
      {0.001, std::nullopt},
      {120, std::nullopt},
      {180, std::nullopt},
      {180.5, ConnectError::invalidInvite()},
      {86'400, ConnectError::invalidInvite()},
  };
  for (const auto& c : cases) {
    PairingInvite invite = sampleInvite(false);
    invite.expiresAt = now.addingSeconds(c.secondsAhead);
    const auto parsed = PairingInvite::parseLink(*invite.pairingLink(), now);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.secondsAhead;
      EXPECT_EQ(parsed.error(), *c.error) << c.secondsAhead;
    } else {
      EXPECT_TRUE(parsed) << c.secondsAhead;
    }
  }
  // The field checks come first: a broken, expired invitation is invalid, not expired.
  PairingInvite broken = sampleInvite(false);
  broken.expiresAt = now.addingSeconds(-30);
  // pairingLink still writes this 31-byte secret, so the refusal comes from the reading side.
  broken.secret = Bytes(PairingInvite::secretBytes - 1, 7);
  EXPECT_EQ(PairingInvite::parseLink(*broken.pairingLink(), now).error(), ConnectError::invalidInvite());
  // A clock that reads NaN accepts nothing.
  EXPECT_FALSE(PairingInvite::parseLink(*sampleInvite(false).pairingLink(), Date{std::nan("")}));
}

TEST(PairingInvite, OversizedInvitationIsRefusedAndUnwritableOneFails) {
  PairingInvite invite = sampleInvite(true);
  // Base64 turns every 3 bytes into 4 characters, so the name alone takes about 4000 and the other
  // fields push the link past the limit. The writer does not enforce that limit; the reader does.
  invite.hostName = std::string(3000, 'm');
  const auto link = invite.pairingLink();
  ASSERT_TRUE(link);
  EXPECT_GT(link->size(), PairingInvite::maximumLinkBytes);
  EXPECT_EQ(PairingInvite::parseLink(*link, now).error(), ConnectError::invalidInvite());

  // JSON has no number for infinity, so this time the writer itself must report the failure.
  invite.expiresAt = Date{INFINITY};
  EXPECT_EQ(invite.pairingLink().error(), ConnectError::invalidInvite());
}
