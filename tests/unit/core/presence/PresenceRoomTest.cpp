/*
 * Checks the values derived from a host's master secret and the small wire types that carry them.
 * The chain runs from the master secret and host ID to a presence secret, from that to the room
 * ID, and from a device's secret and the room to its access token, whose hash goes into a
 * registration. The tests check that the chain repeats itself, that bad input gets a definite
 * error, and that lowercase hex is demanded throughout.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/LowercaseHex.hpp"
#include "core/presence/HostAvailabilityState.hpp"
#include "core/presence/PresenceDeviceRegistration.hpp"
#include "core/presence/PresenceError.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "tests/unit/core/presence/PresenceTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

TEST(PresenceRoom, ChainIsDeterministicAndLowercase) {
  const Bytes master = presenceSecret(1);
  const auto token = *PresenceRoom::hostAccessToken(master, presenceHostID());
  EXPECT_TRUE(isLowercaseSHA256Hex(token));
  EXPECT_EQ(token, *PresenceRoom::hostAccessToken(master, presenceHostID()));
  const auto secret = *PresenceRoom::clientPresenceSecret(master, presenceHostID());
  EXPECT_EQ(secret.size(), 32u);
  const auto room = *PresenceRoom::roomID(secret);
  EXPECT_TRUE(isLowercaseSHA256Hex(room));
  // Room and host token come from the same master secret, but the room ID must not give the token
  // away, so they have to differ.
  EXPECT_NE(room, token);
  // Another host identity gives another room.
  EXPECT_NE(room, *PresenceRoom::roomID(*PresenceRoom::clientPresenceSecret(master, presenceDeviceID(1))));
  // The tag is the UUID's 32 hex digits in lowercase without hyphens: E621E1F8-C36C-... becomes
  // e621e1f8c36c...
  EXPECT_EQ(PresenceRoom::deviceTag(presenceHostID()), "e621e1f8c36c495a93fc0c247a3e6e5f");
  const auto access = *PresenceRoom::clientAccessToken(presenceSecret(2), room, presenceDeviceID(1));
  EXPECT_TRUE(isLowercaseSHA256Hex(access));
  EXPECT_TRUE(isLowercaseSHA256Hex(PresenceRoom::tokenHash(access)));
  EXPECT_EQ(PresenceRoom::tokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PresenceRoom::randomSecret()->size(), 32u);
  EXPECT_NE(*PresenceRoom::randomSecret(), *PresenceRoom::randomSecret());
}

TEST(PresenceRoom, RefusesBadSecretsAndRooms) {
  const auto room = *PresenceRoom::roomID(presenceSecret(1));
  std::string upper = room;
  // Still 64 hex digits; only the case of the first is wrong.
  upper[0] = 'A';
  // In the last row both the secret and the room are bad, and invalidSecret must win. This fixes
  // the order of the two checks.
  const struct {
    const char* name;
    Expected<std::string, PresenceError> result;
    PresenceError expected;
  } cases[] = {
      {"short master", PresenceRoom::hostAccessToken(Bytes(31), presenceHostID()),
       PresenceError::invalidSecret()},
      {"empty master", PresenceRoom::hostAccessToken(Bytes(), presenceHostID()),
       PresenceError::invalidSecret()},
      {"long room secret", PresenceRoom::roomID(Bytes(33)), PresenceError::invalidSecret()},
      {"upper-case room", PresenceRoom::clientAccessToken(presenceSecret(2), upper, presenceDeviceID(1)),
       PresenceError::invalidRoomID()},
      {"63-char room",
       PresenceRoom::clientAccessToken(presenceSecret(2), room.substr(1), presenceDeviceID(1)),
       PresenceError::invalidRoomID()},
      {"secret checked first", PresenceRoom::clientAccessToken(Bytes(16), "bad", presenceDeviceID(1)),
       PresenceError::invalidSecret()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.expected);
  }
  EXPECT_FALSE(PresenceRoom::clientPresenceSecret(Bytes(31), presenceHostID()));
}

TEST(PresenceRoom, HexHelpersJudgeBytes) {
  EXPECT_FALSE(containsNonLowercaseHex("0123456789abcdef"));
  EXPECT_TRUE(containsNonLowercaseHex("ABCDEF"));
  EXPECT_TRUE(containsNonLowercaseHex("abcdefg"));
  // No character offends in an empty string, so this helper alone lets it through. The two checks
  // below also demand a length and refuse it.
  EXPECT_FALSE(containsNonLowercaseHex(""));
  EXPECT_FALSE(isLowercaseSHA256Hex(""));
  EXPECT_FALSE(isLowercaseDeviceTag(""));
  // Looks like 32 characters, but é takes two bytes in UTF-8, which makes 33 bytes. Neither of the
  // two is a hex digit.
  EXPECT_FALSE(isLowercaseDeviceTag(std::string(31, 'a') + "é"));
}

TEST(PresenceRoom, RegistrationAndAvailabilityWireForms) {
  const PresenceDeviceRegistration good{PresenceRoom::deviceTag(presenceDeviceID(1)), std::string(64, 'f')};
  EXPECT_TRUE(good.isValid());
  // Compared as text, so key names, their order and the compact form are all fixed.
  EXPECT_EQ(good.toJson().dump(), R"({"tag":")" + good.tag + R"(","tokenHash":")" + good.tokenHash + R"("})");
  EXPECT_EQ(PresenceDeviceRegistration::fromJson(nlohmann::json::parse(good.toJson().dump())), good);
  // Holds uppercase letters and a space, neither of which a tag may contain.
  EXPECT_FALSE((PresenceDeviceRegistration{"0A1B2C3D4E5F406182739 4A5B6C7D801", good.tokenHash}.isValid()));
  EXPECT_FALSE((PresenceDeviceRegistration{presenceDeviceID(1).uuidString(), good.tokenHash}.isValid()));
  std::string upperTag = good.tag;
  upperTag[0] = 'A';
  EXPECT_FALSE((PresenceDeviceRegistration{upperTag, good.tokenHash}.isValid()));
  // A missing key throws while reading, whereas wrong content is left for isValid() to report.
  EXPECT_THROW(PresenceDeviceRegistration::fromJson(nlohmann::json::parse(R"({"tag":"a"})")), std::exception);

  EXPECT_EQ(fromWireName<HostAvailabilityState>("likelySleeping"), HostAvailabilityState::likelySleeping);
  EXPECT_FALSE(fromWireName<HostAvailabilityState>("Online"));
  // Pins the exact wording of the message, so a change to the text must be made here too.
  EXPECT_EQ(PresenceError::noMatchingKey().message(), "현재 기기에서 복호화할 수 있는 상태 키가 없습니다.");
}
