#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/base/SecretBytes.hpp"
#include "core/json/JsonObject.hpp"
#include "core/trust/LocalVault.hpp"
#include "core/trust/TrustedDevice.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"

namespace kestrune::core {
namespace {

// The buffer keeps its allocation when wiped, so the bytes it held can still
// be looked at through the pointer taken before.
template <class Buffer>
bool heldOnlyZeros(const Buffer& buffer, const std::uint8_t* start, std::size_t length) {
  EXPECT_GE(buffer.capacity(), length);
  return std::all_of(start, start + length, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBytes, WipingOverwritesTheBytesWhereTheyLie) {
  std::string text = R"([{"secret":"c2VjcmV0IGtleSBtYXRlcmlhbCBvZiAzMiBieXRlcw=="}])";
  const auto* textStart = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto textLength = text.size();
  wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(heldOnlyZeros(text, textStart, textLength));

  Bytes bytes(32, 0xA5);
  const auto* bytesStart = bytes.data();
  wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(heldOnlyZeros(bytes, bytesStart, 32));
}

TEST(SecretBytes, MovesLeaveNothingBehindAndCompareByContent) {
  SecretBytes a = Bytes(32, 7);
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from secrets are empty by design
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(b, SecretBytes(32, 7));
  EXPECT_FALSE(b == SecretBytes(32, 8));
  EXPECT_FALSE(b == SecretBytes(31, 7));
  SecretBytes c;
  c = b;
  EXPECT_EQ(c, b);
  c = Bytes{1, 2, 3};
  EXPECT_EQ(c.bytes(), (Bytes{1, 2, 3}));
  c.clear();
  EXPECT_TRUE(c.empty());
}

// Stored devices keep their wire form: the secret is padded base64 as before.
TEST(SecretBytes, DevicesRoundTripThroughTheVaultUnchanged) {
  test::InMemorySecretStore store;
  TrustedDevice device;
  device.id = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
  device.name = "iPad";
  device.secret = Bytes(32, 0x5A);
  EXPECT_EQ(JsonValue<SecretBytes>::write(device.secret), base64Encode(Bytes(32, 0x5A)));
  LocalVault vault(store);
  vault.save(std::vector{device}, "devices");
  const auto loaded = vault.load<std::vector<TrustedDevice>>("devices");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front(), device);
}

}  // namespace
}  // namespace kestrune::core
