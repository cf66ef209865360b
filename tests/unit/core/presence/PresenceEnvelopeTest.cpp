/*
 * Seals a sample presence record for two devices, opens it again, and checks which error comes
 * back when one thing is wrong. Most tests go through Fixture, which keeps room, key, devices and
 * clock in agreement, so that a test needs to disturb one of them only. Between sealing and
 * opening, edited() can rewrite the JSON payload. Tests of clock limits and refused input call the
 * static seal and open directly. The last two tests leave the envelope aside and check the
 * snapshot's own limits and its JSON reading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "tests/unit/core/presence/PresenceTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

namespace {

struct Fixture {
  std::string room = *PresenceRoom::roomID(presenceSecret(1));
  Bytes key = presenceSecret(9);
  // The tamper cases damage wrappedKeys[0] and then open as device 0, so they count on seal
  // writing the wrapped keys in this order.
  std::vector<PresenceEnvelope::Recipient> devices = {{presenceDeviceID(1), presenceSecret(21)},
                                                      {presenceDeviceID(2), presenceSecret(22)}};
  PresenceSnapshot snapshot = sampleSnapshot();
  // Must stay below snapshot: members are initialised in declaration order, and this reads
  // updatedAt. Five seconds is far inside the 86,400-second limit that open() passes.
  double now = snapshot.updatedAt + 5;

  // Dereferences the result unchecked, so it suits only input that seal accepts. SealRefusals
  // calls the static function to get at the error.
  Bytes seal(std::uint64_t revision = 7) const {
    return *PresenceEnvelope::seal(snapshot, revision, key, devices, room);
  }
  // An empty inRoom stands for the fixture's own room, which lets table rows leave it out. An
  // empty room ID therefore cannot be tried through this helper.
  Expected<PresenceEnvelope::Opened, PresenceError> open(const Bytes& payload, std::size_t device = 0,
                                                         std::string_view inRoom = {}) const {
    return PresenceEnvelope::open(payload, devices[device].credentialID, devices[device].secret,
                                  inRoom.empty() ? std::string_view(room) : inRoom, now, 86'400);
  }
};

// Parses, edits and writes the payload again, so the result is still well-formed JSON and a
// refusal comes from the changed value, not from broken syntax. The payload must be valid JSON, or
// parse throws.
Bytes edited(const Bytes& payload, const std::function<void(nlohmann::json&)>& edit) {
  auto json = nlohmann::json::parse(payload.begin(), payload.end());
  edit(json);
  const auto text = json.dump();
  return Bytes(text.begin(), text.end());
}

// Flips one bit of the decoded bytes, not of the base64 text. The text stays valid and equally
// long, so decoding and size checks pass and only authentication can notice. The index must lie
// inside the decoded data; nothing checks it.
std::string flipped(const std::string& base64, std::size_t at) {
  auto bytes = *base64Decode(base64);
  bytes[at] ^= 0x01;
  return base64Encode(bytes);
}

}  // namespace

TEST(PresenceEnvelope, RoundTripsForEveryListedDevice) {
  const Fixture f;
  const auto payload = f.seal(7);
  // Each device finds its own wrapped key and opens it with its own secret, yet both must reach
  // the same revision and snapshot.
  for (std::size_t i = 0; i < f.devices.size(); ++i) {
    const auto opened = f.open(payload, i);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->revision, 7u);
    EXPECT_EQ(opened->snapshot, f.snapshot);
  }
  // Fresh nonces: the same record sealed twice differs and opens the same.
  const auto again = f.seal(7);
  EXPECT_NE(again, payload);
  EXPECT_EQ(f.open(again)->snapshot, f.snapshot);
  // In clear only tags, the revision and sizes.
  const auto json = nlohmann::json::parse(payload.begin(), payload.end());
  EXPECT_EQ(json["version"], 2);
  // The 32-byte snapshot key grows by 28 bytes when sealed: 12 for the nonce and 16 for the tag of
  // ChaCha20-Poly1305, so 32 + 28 = 60.
  EXPECT_EQ(base64Decode(json["wrappedKeys"][0]["sealedKey"].get<std::string>())->size(), 60u);
  // Part of the sample's first LAN address. Base64 has no dot, so a match could only come from an
  // endpoint written in clear.
  EXPECT_EQ(std::string(payload.begin(), payload.end()).find("192.168"), std::string::npos);
}

// Two kinds of failure are kept apart. Data of the right shape that does not match its key, room
// or revision gives authenticationFailed, because room and revision are bound into the sealed
// snapshot as additional data. Data of the wrong shape gives malformedEnvelope. Changing the order
// of checks inside open can change which error a row sees.
TEST(PresenceEnvelope, TamperTable) {
  const Fixture f;
  const auto payload = f.seal(7);
  const auto otherRoom = *PresenceRoom::roomID(presenceSecret(2));
  const struct {
    const char* name;
    Bytes payload;
    std::size_t device;
    // Empty means the fixture's room, as open() reads it.
    std::string room;
    PresenceError expected;
  } cases[] = {
      {"bit flip in sealed snapshot",
       edited(payload, [](nlohmann::json& j) { j["sealedSnapshot"] = flipped(j["sealedSnapshot"], 30); }), 0,
       "", PresenceError::authenticationFailed()},
      {"bit flip in sealed key",
       edited(payload,
              [](nlohmann::json& j) {
                j["wrappedKeys"][0]["sealedKey"] = flipped(j["wrappedKeys"][0]["sealedKey"], 20);
              }),
       0, "", PresenceError::authenticationFailed()},
      {"other revision", edited(payload, [](nlohmann::json& j) { j["revision"] = 8; }), 0, "",
       PresenceError::authenticationFailed()},
      {"other room", payload, 0, otherRoom, PresenceError::authenticationFailed()},
      {"unknown version", edited(payload, [](nlohmann::json& j) { j["version"] = 1; }), 0, "",
       PresenceError::malformedEnvelope()},
      {"59-byte sealed key",
       edited(payload,
              [](nlohmann::json& j) {
                // Shortens the key after decoding, from 60 to 59 bytes, and encodes it again. The
                // base64 remains valid, so the length itself is what gets refused, and as
                // malformed rather than as failed authentication.
                auto b = *base64Decode(j["wrappedKeys"][0]["sealedKey"].get<std::string>());
                b.pop_back();
                j["wrappedKeys"][0]["sealedKey"] = base64Encode(b);
              }),
       0, "", PresenceError::malformedEnvelope()},
      {"27-byte sealed snapshot",
       edited(payload, [](nlohmann::json& j) { j["sealedSnapshot"] = base64Encode(Bytes(27)); }), 0, "",
       PresenceError::malformedEnvelope()},
      {"duplicate tag",
       edited(payload,
              [](nlohmann::json& j) { j["wrappedKeys"][1]["deviceTag"] = j["wrappedKeys"][0]["deviceTag"]; }),
       0, "", PresenceError::malformedEnvelope()},
      {"nine wrapped keys",
       edited(payload,
              [](nlohmann::json& j) {
                // Two wrapped keys are there already; seven more make nine, one past the eight
                // that an envelope may hold.
                for (int i = 0; i < 7; ++i) {
                  auto k = j["wrappedKeys"][0];
                  // 31 letters and one digit from 0 to 6 give a distinct tag of 32 lowercase hex
                  // characters each time. Without that, the row could fail for a duplicate or
                  // badly formed tag instead of for the count.
                  k["deviceTag"] = std::string(31, 'a') + static_cast<char>('0' + i);
                  j["wrappedKeys"].push_back(k);
                }
              }),
       0, "", PresenceError::malformedEnvelope()},
      {"not JSON", Bytes{'{', 'x'}, 0, "", PresenceError::malformedEnvelope()},
      {"empty", Bytes{}, 0, "", PresenceError::malformedEnvelope()},
      {"oversized", Bytes(PresenceEnvelope::maxPayloadBytes + 1, ' '), 0, "",
       PresenceError::oversizedPayload()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = f.open(c.payload, c.device, c.room);
    // Has to stop the test here: the next line reads error(), which has a meaning only when
    // opening failed. The trace names the row.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.expected);
  }

  // A device that is not listed, and a listed one with another key.
  const auto unlisted =
      PresenceEnvelope::open(payload, presenceDeviceID(3), presenceSecret(21), f.room, f.now, 86'400);
  // Device 3 has no tag in the envelope, so the search ends before any secret matters.
  EXPECT_EQ(unlisted.error(), PresenceError::noMatchingKey());
  const auto wrongKey =
      PresenceEnvelope::open(payload, f.devices[0].credentialID, presenceSecret(99), f.room, f.now, 86'400);
  // Here the tag of device 1 is found, but its wrapped key does not open with this secret, hence a
  // different error from the unlisted device.
  EXPECT_EQ(wrongKey.error(), PresenceError::authenticationFailed());
}

// A NUL byte does not end a JSON text: what follows it makes the text malformed,
// in the payload and inside the sealed snapshot alike.
TEST(PresenceEnvelope, JsonFollowedByANulAndMoreIsRefused) {
  const Fixture f;
  const auto payload = f.seal(7);
  // The length is explicit because a string built from the bare literal would end at the leading
  // NUL and be empty. Sixteen covers the fifteen characters and the literal's own closing NUL.
  const std::string trailing("\0{\"revision\":8}", 16);

  Bytes padded = payload;
  padded.insert(padded.end(), trailing.begin(), trailing.end());
  EXPECT_EQ(f.open(padded).error(), PresenceError::malformedEnvelope());

  Crypto::SymmetricKey key{};
  std::copy(f.key.begin(), f.key.end(), key.begin());
  auto text = f.snapshot.toJson().dump() + trailing;
  // Room and revision must equal those of the payload. With other additional data the forged
  // snapshot would fail authentication, and its JSON would never be read.
  const auto aad = PresenceEnvelope::snapshotAAD(f.room, 7);
  const auto sealed =
      Crypto::chaChaPolySeal(key, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             ByteView(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()));
  ASSERT_TRUE(sealed);
  // The wrapped keys stay as they were and still yield f.key, so this snapshot decrypts properly.
  // What is left to refuse is the text after the NUL.
  const auto inner = edited(payload, [&](nlohmann::json& j) { j["sealedSnapshot"] = base64Encode(*sealed); });
  EXPECT_EQ(f.open(inner).error(), PresenceError::malformedEnvelope());
}

TEST(PresenceEnvelope, AgeWindow) {
  Fixture f;
  const auto payload = f.seal();
  // The sample time ends in .5, and the offsets below are whole or half seconds. A double holds
  // all these sums exactly, so the boundary rows are not blurred by rounding.
  const double t = f.snapshot.updatedAt;
  const struct {
    double now;
    // The limit is inclusive: an age of 86,400 passes and 86,400.5 does not. It also bounds
    // records from the future. With a limit of 86,400 a record may be 300 seconds ahead of the
    // reader's clock, but with a limit of 60 only 60 seconds, so t - 60 passes and t - 61 fails.
    double maxAge;
    bool accepted;
  } cases[] = {{t + 86'400, 86'400, true}, {t + 86'400.5, 86'400, false},
               {t - 300, 86'400, true},    {t - 300.5, 86'400, false},
               {t - 60, 60, true},         {t - 61, 60, false}};
  for (const auto& c : cases) {
    const auto opened = PresenceEnvelope::open(payload, f.devices[0].credentialID, f.devices[0].secret,
                                               f.room, c.now, c.maxAge);
    EXPECT_EQ(static_cast<bool>(opened), c.accepted) << c.now - t << " / " << c.maxAge;
    if (!c.accepted) {
      EXPECT_EQ(opened.error(), PresenceError::expiredSnapshot());
    }
  }
  // A limit that is zero, negative or NaN, or a clock that is infinite, is answered here with
  // malformedEnvelope and not with expiredSnapshot.
  for (const auto& [now, maxAge] :
       {std::pair{t, 0.0}, {t, -1.0}, {t, std::nan("")}, {std::numeric_limits<double>::infinity(), 60.0}}) {
    EXPECT_EQ(
        PresenceEnvelope::open(Bytes{}, f.devices[0].credentialID, f.devices[0].secret, f.room, now, maxAge)
            .error(),
        PresenceError::malformedEnvelope());
  }
}

TEST(PresenceEnvelope, SealRefusals) {
  Fixture f;
  auto invalid = f.snapshot;
  // One past the 16 displays that a valid snapshot may have; seal checks the snapshot before it
  // writes anything out.
  invalid.displayCount = 17;
  auto nine = f.devices;
  // Devices 3 to 9 join the fixture's 1 and 2, which makes nine distinct recipients, one too many.
  for (int i = 3; i <= 9; ++i)
    nine.push_back({presenceDeviceID(i), presenceSecret(static_cast<std::uint8_t>(i))});
  auto twice = f.devices;
  twice.push_back(f.devices[0]);
  auto shortSecret = f.devices;
  // The other two recipients are in order, so a single secret that is not 32 bytes long is enough
  // to refuse the whole envelope.
  shortSecret.push_back({presenceDeviceID(5), Bytes(16)});
  const struct {
    const char* name;
    // Filled while the table is built: all seals have run before the loop looks at the first row.
    Expected<Bytes, PresenceError> result;
    PresenceError expected;
  } cases[] = {
      {"short key", PresenceEnvelope::seal(f.snapshot, 1, Bytes(31), f.devices, f.room),
       PresenceError::invalidSecret()},
      {"bad room", PresenceEnvelope::seal(f.snapshot, 1, f.key, f.devices, "ab"),
       PresenceError::invalidRoomID()},
      {"invalid snapshot", PresenceEnvelope::seal(invalid, 1, f.key, f.devices, f.room),
       PresenceError::malformedEnvelope()},
      {"nine devices", PresenceEnvelope::seal(f.snapshot, 1, f.key, nine, f.room),
       PresenceError::oversizedPayload()},
      {"same device twice", PresenceEnvelope::seal(f.snapshot, 1, f.key, twice, f.room),
       PresenceError::malformedEnvelope()},
      {"16-byte secret", PresenceEnvelope::seal(f.snapshot, 1, f.key, shortSecret, f.room),
       PresenceError::invalidSecret()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.expected);
  }
  // No device: seals, and nobody can open it.
  const auto none = PresenceEnvelope::seal(f.snapshot, 1, f.key, {}, f.room);
  ASSERT_TRUE(none);
  // The same answer as for a device that is not listed, since there is no tag to find.
  EXPECT_EQ(f.open(*none).error(), PresenceError::noMatchingKey());
}

TEST(PresenceSnapshot, ValidityLimits) {
  const auto base = sampleSnapshot();
  // The rows below change one field each, so a refusal tells something only if the unchanged
  // sample is valid.
  EXPECT_TRUE(base.isValid());
  // Limits come in pairs, the last accepted value and the first refused one. For updatedAt the
  // rule is strictly above zero: the smallest positive double passes, while -0.0 equals zero and
  // NaN compares false with everything. The thumbnail limit concerns decoded bytes: 12,288 of them
  // make 16,384 base64 characters.
  const struct {
    const char* name;
    std::function<void(PresenceSnapshot&)> edit;
    bool valid;
  } cases[] = {
      {"16 endpoints",
       [](auto& s) {
         // The same endpoint sixteen times is valid, so the limit is on the count and repeats are
         // allowed.
         s.lanEndpoints.assign(16, {"10.0.0.1", 1});
       },
       true},
      {"17 endpoints",
       [](auto& s) {
         s.lanEndpoints.assign(17, {"10.0.0.1", 1});
       },
       false},
      {"port 0",
       [](auto& s) {
         s.lanEndpoints = {{"10.0.0.1", 0}};
       },
       false},
      {"empty host",
       [](auto& s) {
         s.lanEndpoints = {{"", 5}};
       },
       false},
      {"bad external",
       [](auto& s) {
         // The port is fine; the space in the host is what makes it invalid. An external endpoint
         // may be absent, but a present one must be usable.
         s.externalEndpoint = ConnectionEndpoint{"a b", 5};
       },
       false},
      {"16 displays", [](auto& s) { s.displayCount = 16; }, true},
      {"17 displays", [](auto& s) { s.displayCount = 17; }, false},
      {"-1 displays", [](auto& s) { s.displayCount = -1; }, false},
      {"128-byte name", [](auto& s) { s.hostName = std::string(128, 'n'); }, true},
      {"129-byte name", [](auto& s) { s.hostName = std::string(129, 'n'); }, false},
      {"empty name", [](auto& s) { s.hostName.clear(); }, false},
      {"NUL in name", [](auto& s) { s.hostName = std::string("a\0b", 3); }, false},
      {"version 1", [](auto& s) { s.version = 1; }, false},
      {"updatedAt 0", [](auto& s) { s.updatedAt = 0; }, false},
      {"updatedAt -0", [](auto& s) { s.updatedAt = -0.0; }, false},
      {"updatedAt NaN", [](auto& s) { s.updatedAt = std::nan(""); }, false},
      {"smallest updatedAt", [](auto& s) { s.updatedAt = std::numeric_limits<double>::denorm_min(); }, true},
      {"no thumbnail", [](auto& s) { s.wallpaperThumbnailBase64.reset(); }, true},
      {"empty thumbnail", [](auto& s) { s.wallpaperThumbnailBase64 = ""; }, false},
      {"thumbnail with line break", [](auto& s) { s.wallpaperThumbnailBase64 = "AAAA\nAAAA"; }, false},
      {"12288-byte thumbnail", [](auto& s) { s.wallpaperThumbnailBase64 = base64Encode(Bytes(12'288, 1)); },
       true},
      {"12289-byte thumbnail", [](auto& s) { s.wallpaperThumbnailBase64 = base64Encode(Bytes(12'289, 1)); },
       false},
      {"empty wallpaper hash", [](auto& s) { s.wallpaperHash = ""; }, false},
  };
  for (const auto& c : cases) {
    // A new copy for each row, so that edits do not add up.
    auto s = base;
    c.edit(s);
    EXPECT_EQ(s.isValid(), c.valid) << c.name;
  }
}

TEST(PresenceSnapshot, JsonDecodingIsStrictOnKnownKeys) {
  const auto base = sampleSnapshot().toJson();
  auto extra = base;
  // A key the reader does not know is ignored, so a newer sender can add fields without shutting
  // out this reader.
  extra["futureField"] = 3;
  EXPECT_EQ(PresenceSnapshot::fromJson(nlohmann::json::parse(extra.dump())), sampleSnapshot());
  auto noWallpaper = sampleSnapshot();
  noWallpaper.wallpaperHash.reset();
  noWallpaper.wallpaperThumbnailBase64.reset();
  noWallpaper.externalEndpoint.reset();
  const auto text = noWallpaper.toJson().dump();
  EXPECT_EQ(text.find("wallpaper"), std::string::npos);
  // An optional without a value is left out of the JSON instead of being written as null, and
  // reading the text back leaves it unset.
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(PresenceSnapshot::fromJson(nlohmann::json::parse(text)), noWallpaper);
  // Names must match exactly, including case, and a number given as text is not converted. Each of
  // these throws; none falls back to a default.
  for (const auto& [key, value] : {std::pair<std::string, nlohmann::json>{"state", "Online"},
                                   {"natBehavior", "cone"},
                                   {"displayCount", "2"},
                                   {"updatedAt", "now"}}) {
    auto bad = nlohmann::json::parse(base.dump());
    bad[key] = value;
    EXPECT_THROW(PresenceSnapshot::fromJson(bad), std::exception) << key;
  }
  auto missing = nlohmann::json::parse(base.dump());
  // A required key has no default either.
  missing.erase("hostName");
  EXPECT_THROW(PresenceSnapshot::fromJson(missing), std::exception);
}
