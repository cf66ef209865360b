/*
 * Checks the synced host stub in two separate stages: fromJson judges only the types of the values
 * and throws JsonError, while isValid judges the values themselves. validStub is the common
 * starting point; each case alters a copy of it, either as an object or as JSON. Code that reads a
 * stub therefore has to call isValid as well before relying on its contents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "core/json/JsonObject.hpp"
#include "core/trust/SyncedHostStub.hpp"

using namespace kestrune::core;

namespace {

// The .25 in the time is exact in binary, so the round trip can be compared with plain equality.
SyncedHostStub validStub() {
  return SyncedHostStub{*Uuid::parse("A1B2C3D4-0000-4000-8000-00000000CAFE"),
                        "Studio Mac",
                        "192.168.1.20",
                        52781,
                        "wss://signal.example.com/v1",
                        Date{789'000'000.25}};
}

}  // namespace

TEST(SyncedHostStub, Validity) {
  struct Case {
    const char* name;
    std::function<void(SyncedHostStub&)> change;
    bool valid;
  };
  // Limits count bytes, not characters: "é" takes two in UTF-8, so 126 + 2 = 128 passes and 127 +
  // 2 = 129 fails. A signaling URL may be absent, but an empty one is refused, and loopback earns
  // no exception from encryption.
  const Case cases[] = {
      {"as made", [](SyncedHostStub&) {}, true},
      {"no signaling URL", [](SyncedHostStub& s) { s.signalingURL.reset(); }, true},
      {"IPv6 address with zone", [](SyncedHostStub& s) { s.lastKnownHost = "fe80::1%en0"; }, true},
      {"host name", [](SyncedHostStub& s) { s.lastKnownHost = "studio-mac.local"; }, true},
      {"address with a space", [](SyncedHostStub& s) { s.lastKnownHost = "studio mac.local"; }, false},
      {"empty address", [](SyncedHostStub& s) { s.lastKnownHost = ""; }, false},
      {"address of 254 bytes", [](SyncedHostStub& s) { s.lastKnownHost = std::string(254, 'a'); }, false},
      {"port 0", [](SyncedHostStub& s) { s.port = 0; }, false},
      {"unencrypted signaling", [](SyncedHostStub& s) { s.signalingURL = "http://signal.example.com"; },
       false},
      {"unencrypted loopback signaling", [](SyncedHostStub& s) { s.signalingURL = "ws://127.0.0.1:9000"; },
       false},
      {"signaling URL that is not one", [](SyncedHostStub& s) { s.signalingURL = ""; }, false},
      {"name of 128 bytes", [](SyncedHostStub& s) { s.hostName = std::string(126, 'm') + "é"; }, true},
      {"name of 129 bytes", [](SyncedHostStub& s) { s.hostName = std::string(127, 'm') + "é"; }, false},
      {"empty name", [](SyncedHostStub& s) { s.hostName = ""; }, false},
      {"name with NUL", [](SyncedHostStub& s) { s.hostName = std::string("Studio\0Mac", 10); }, false},
  };
  for (const auto& c : cases) {
    auto stub = validStub();
    c.change(stub);
    EXPECT_EQ(stub.isValid(), c.valid) << c.name;
  }
}

TEST(SyncedHostStub, JsonRoundTripAndOptionalSignalingURL) {
  const auto stub = validStub();
  const auto json = stub.toJson();
  EXPECT_EQ(json.at("hostID"), "A1B2C3D4-0000-4000-8000-00000000CAFE");
  EXPECT_EQ(json.at("updatedAt"), 789'000'000.25);
  EXPECT_EQ(SyncedHostStub::fromJson(json), stub);

  auto bare = stub;
  bare.signalingURL.reset();
  std::set<std::string> keys;
  // The JSON needs a name of its own: items() refers to the object it was called on, and a
  // temporary could be gone before the loop runs.
  const auto bareJson = bare.toJson();
  for (const auto& [key, value] : bareJson.items()) keys.insert(key);
  // Comparing the key names shows that an absent signaling URL is left out, not written as null.
  EXPECT_EQ(keys, (std::set<std::string>{"hostID", "hostName", "lastKnownHost", "port", "updatedAt"}));

  // Reading is more lenient than writing: a lower-case ID, a null signaling URL and an unknown key
  // still give the same stub as bare.
  const auto read = SyncedHostStub::fromJson(nlohmann::json::parse(
      R"({"hostID":"a1b2c3d4-0000-4000-8000-00000000cafe","hostName":"Studio Mac","lastKnownHost":"192.168.1.20",
          "port":52781,"signalingURL":null,"updatedAt":789000000.25,"later":"ignored"})"));
  EXPECT_EQ(read, bare);
}

TEST(SyncedHostStub, ReadingChecksTypesOnly) {
  const auto base = validStub().toJson();
  // Value checks are isValid's business: an invalid but well-typed stub reads.
  auto zeroPort = base;
  zeroPort["port"] = 0;
  EXPECT_FALSE(SyncedHostStub::fromJson(zeroPort).isValid());

  // The numbers matter because a careless conversion to 16 bits would turn 65536 into 0 and 1.5
  // into 1 without complaint. Null is refused for the required keys here, unlike for signalingURL.
  const std::pair<const char*, nlohmann::json> bad[] = {
      {"hostID", "not-a-uuid"},
      {"hostID", nullptr},
      {"port", 65536},
      {"port", -1},
      {"port", 1.5},
      {"hostName", 7},
      {"lastKnownHost", nullptr},
      {"signalingURL", false},
      {"updatedAt", "today"},
      {"updatedAt", nullptr},
  };
  for (const auto& [key, value] : bad) {
    auto json = base;
    json[key] = value;
    EXPECT_THROW(SyncedHostStub::fromJson(json), JsonError) << key << " = " << value.dump();
  }
}
