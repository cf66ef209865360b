/*
 * Checks the stored trust records: the cached Mac details, a trusted device and a trusted host,
 * which can embed the Mac details. Each record goes through toJson and fromJson, often by way of
 * real JSON text from writeJsonText, so that number formatting is covered too. Reading throws
 * JsonError for a wrong type or a missing required key, but leaves value limits to others, such as
 * CachedMacInfo::isValid. The display texts for memory and storage are pinned as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/JsonObject.hpp"
#include "core/trust/CachedMacInfo.hpp"
#include "core/trust/TrustedDevice.hpp"
#include "core/trust/TrustedHost.hpp"

using namespace kestrune::core;
using nlohmann::json;

namespace {
// Dereferences the parse result unchecked, so only well-formed ID literals may be passed.
Uuid uuid(const char* text) {
  return *Uuid::parse(text);
}

// The memory is exactly 16 x 2^30 bytes, while the storage figure is a decimal one; the two
// display texts treat their units differently in the same way.
CachedMacInfo sampleMacInfo() {
  return CachedMacInfo{"Studio Mac", 17'179'869'184, "14.5", 494'000'000'000};
}
}  // namespace

TEST(CachedMacInfo, Validity) {
  struct Case {
    const char* label;
    CachedMacInfo info;
    bool valid;
  };
  // Text limits count UTF-8 bytes: the Korean name has 42 + 6 + 80 = 128 bytes but only 124
  // characters. Strings holding a NUL are built with an explicit length, since they would
  // otherwise end at the NUL and pass as ordinary text. Memory and capacity must be at least 1 and
  // may equal their upper bounds.
  const Case cases[] = {
      {"sample", sampleMacInfo(), true},
      {"name 128 bytes", {std::string(128, 'n'), 1, "14", 1}, true},
      {"name 129 bytes", {std::string(129, 'n'), 1, "14", 1}, false},
      {"name 128 bytes of Korean",
       {std::string(42, 'n') + std::string("맥북") + std::string(80, 'n'), 1, "14", 1},
       true},
      {"empty name", {"", 1, "14", 1}, false},
      {"name with NUL", {std::string("Mac\0Pro", 7), 1, "14", 1}, false},
      {"version 64 bytes", {"Mac", 1, std::string(64, '1'), 1}, true},
      {"version 65 bytes", {"Mac", 1, std::string(65, '1'), 1}, false},
      {"empty version", {"Mac", 1, "", 1}, false},
      {"version with NUL", {"Mac", 1, std::string("14\0", 3), 1}, false},
      {"memory 0", {"Mac", 0, "14", 1}, false},
      {"memory at bound", {"Mac", 2'000'000'000'000, "14", 1}, true},
      {"memory past bound", {"Mac", 2'000'000'000'001, "14", 1}, false},
      {"capacity 0", {"Mac", 1, "14", 0}, false},
      {"capacity at bound", {"Mac", 1, "14", 100'000'000'000'000}, true},
      {"capacity past bound", {"Mac", 1, "14", 100'000'000'000'001}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.isValid(), c.valid) << c.label;
}

TEST(CachedMacInfo, MemoryAndStorageTexts) {
  // The unit is 2^30 bytes, with at most one decimal and no ".0". The text is not rounded to the
  // nearest tenth: 1'181'116'006 bytes is a hair under 1.1 units and shows as 1GB, while
  // 1'288'490'189 is a hair over 1.2 and shows as 1.2GB.
  const std::pair<std::uint64_t, const char*> memory[] = {
      {17'179'869'184, "16GB"},
      {8'053'063'680, "7.5GB"},
      {1'095'216'660, "1GB"},
      {536'870'912, "0.5GB"},
      {1'181'116'006, "1GB"},
      {1'288'490'189, "1.2GB"},
      {1, "0GB"},
  };
  for (const auto& [bytes, text] : memory) {
    EXPECT_EQ((CachedMacInfo{"Mac", bytes, "14", 1}.memoryDescription()), text) << bytes;
  }
  // The texts fit a choice of the nearest marketed size, counting 10^9 bytes per GB and 1024 GB
  // per TB. 3000 GB is 952 away from 2048 and 1096 from 4096, so it gives 2TB; 3100 GB is 1052 and
  // 996 away, so it gives 4TB. 96 GB lies midway between 64 and 128 and goes up. Tiny and huge
  // capacities end at 64GB and 8TB.
  const std::pair<std::uint64_t, const char*> storage[] = {
      {494'000'000'000, "512GB"},   {1'000'000'000'000, "1TB"}, {96'000'000'000, "128GB"},  {1, "64GB"},
      {100'000'000'000'000, "8TB"}, {3'000'000'000'000, "2TB"}, {3'100'000'000'000, "4TB"},
  };
  for (const auto& [bytes, text] : storage) {
    EXPECT_EQ((CachedMacInfo{"Mac", 1, "14", bytes}.storageDescription()), text) << bytes;
  }
}

TEST(CachedMacInfo, JsonRoundTripAndWidths) {
  const auto info = sampleMacInfo();
  EXPECT_EQ(CachedMacInfo::fromJson(json::parse(writeJsonText(info.toJson()))), info);
  EXPECT_EQ(info.toJson().size(), 4u);
  auto j = info.toJson();
  // A negative number must not wrap into a huge unsigned one, nor may the fraction below be cut to
  // 1.
  j["memoryBytes"] = -1;
  EXPECT_THROW(CachedMacInfo::fromJson(j), JsonError);
  j["memoryBytes"] = 1.5;
  EXPECT_THROW(CachedMacInfo::fromJson(j), JsonError);
  // Starts again from good JSON; otherwise the bad memoryBytes left above would cause the throw
  // and hide the missing key.
  j = info.toJson();
  j.erase("systemVersion");
  EXPECT_THROW(CachedMacInfo::fromJson(j), JsonError);
}

TEST(TrustedDevice, MinimalRecordWritesOnlyRequiredKeys) {
  const TrustedDevice device{
      uuid("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"), "민지의 iPad", Bytes(32, 7), Date{7.25}, {}, {}, {}};
  const json j = device.toJson();
  // Comparing the whole object also catches optional keys written as null.
  EXPECT_EQ(j, json::parse(R"({"id":"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D","name":"민지의 iPad",)"
                           R"("secret":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=","createdAt":7.25})"));
  const auto back = TrustedDevice::fromJson(json::parse(writeJsonText(j)));
  EXPECT_EQ(back, device);
  EXPECT_FALSE(back.modelName || back.modelIdentifier || back.lastConnectedAt);
}

TEST(TrustedDevice, FullRecordRoundTripsAndReadingChecksTypesOnly) {
  TrustedDevice device{
      uuid("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"), "iPad", Bytes(32, 1), Date{1}, {}, {}, {}};
  device.modelName = "iPad Pro 11 (M1)";
  device.modelIdentifier = "iPad13,4";
  device.lastConnectedAt = Date{765'432'100.5};
  EXPECT_EQ(TrustedDevice::fromJson(json::parse(writeJsonText(device.toJson()))), device);

  // A wrong-length secret is the loader's business, not the reader's.
  auto j = device.toJson();
  j["secret"] = base64Encode(Bytes(31, 1));
  EXPECT_EQ(TrustedDevice::fromJson(j).secret.size(), 31u);
  // The ID is read without regard to letter case, so both spellings name the same device.
  j["id"] = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  EXPECT_EQ(TrustedDevice::fromJson(j).id, device.id);
  // Null means absent for an optional key, while null for the required name is an error in the
  // loop below.
  j["lastConnectedAt"] = nullptr;
  EXPECT_FALSE(TrustedDevice::fromJson(j).lastConnectedAt);

  // Only the first entry spells out its type; the list's element type is deduced from it and the
  // others convert to it.
  for (const auto& [key, bad] : {std::pair<const char*, json>{"id", "not-a-uuid"},
                                 {"secret", "not base64!"},
                                 {"createdAt", "yesterday"},
                                 {"name", nullptr},
                                 {"modelName", 3}}) {
    // Built from device again, because j already carries the altered secret and ID.
    auto broken = device.toJson();
    broken[key] = bad;
    EXPECT_THROW(TrustedDevice::fromJson(broken), JsonError) << key;
  }
}

TEST(TrustedHost, RoundTripAndEndpointPerRoute) {
  TrustedHost host{uuid("11111111-2222-3333-4444-555555555555"),
                   uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"),
                   "Studio Mac",
                   "192.168.1.20",
                   52781,
                   Bytes(32, 9),
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {}};
  const json minimal = host.toJson();
  // Just the two IDs, the name, the address, the port and the secret are written; the seven
  // optional fields are left out.
  EXPECT_EQ(minimal.size(), 6u);
  EXPECT_EQ(TrustedHost::fromJson(minimal), host);
  EXPECT_EQ(host.endpoint(ConnectionRoute::local), (ConnectionEndpoint{"192.168.1.20", 52781}));
  EXPECT_EQ(host.endpoint(ConnectionRoute::external), std::nullopt);

  host.externalEndpoint = ConnectionEndpoint{"home.example.net", 443};
  host.automaticExternalEndpoint = ConnectionEndpoint{"198.51.101.7", 40000};
  host.autoEndpointGeneration = uuid("12345678-1234-1234-1234-123456789ABC");
  // This value is far above 2^53, so it would not come back intact if the revision passed through
  // a double on the way.
  host.autoEndpointRevision = UINT64_MAX;
  host.macInfo = sampleMacInfo();
  host.signalingURL = "wss://relay.example.com";
  host.presenceSecret = Bytes(32, 3);
  EXPECT_EQ(TrustedHost::fromJson(json::parse(writeJsonText(host.toJson()))), host);
  // With both endpoints set, the external route uses externalEndpoint and not the automatic one.
  EXPECT_EQ(host.endpoint(ConnectionRoute::external), host.externalEndpoint);
  // The peer-to-peer route has no stored address, even on a fully filled record.
  EXPECT_EQ(host.endpoint(ConnectionRoute::p2p), std::nullopt);

  auto j = host.toJson();
  j["port"] = 65536;
  EXPECT_THROW(TrustedHost::fromJson(j), JsonError);
  j = host.toJson();
  // macInfo may be missing as a whole, but once present it must be complete.
  j["macInfo"].erase("deviceName");
  EXPECT_THROW(TrustedHost::fromJson(j), JsonError);
}
