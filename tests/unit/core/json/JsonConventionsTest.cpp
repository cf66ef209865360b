/*
 * Pins down how values are written to and read from JSON: bytes as Base64, UUIDs as upper-case
 * text, integers checked against the width of their field. Single values go through JsonValue,
 * whole objects through a reader and a writer that treat missing keys explicitly. Bad input throws
 * JsonError from those, while the Base64, UUID and text parsers report it as an empty result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/Base64.hpp"
#include "core/json/JsonObject.hpp"

using namespace kestrune::core;
using nlohmann::json;

TEST(Base64, StrictPaddedStandard) {
  // These bytes are chosen because their encoding contains both + and /, the two characters in
  // which the URL-safe alphabet differs.
  const Bytes bytes{0xFB, 0xFF, 0x00};
  EXPECT_EQ(base64Encode(bytes), "+/8A");
  EXPECT_EQ(base64Encode(Bytes{0x61}), "YQ==");
  EXPECT_EQ(base64Decode("YQ=="), (Bytes{0x61}));
  EXPECT_EQ(base64Decode(""), Bytes{});
  // Every value has one accepted spelling. YR== would decode to the same byte as YQ==, but R
  // leaves a nonzero bit in the part that is thrown away, so it is refused.
  for (const char* bad : {"YQ", "YQ=", "YR==", "Y===", "YQ==YQ==", "-_8A", "YQ==\n", " YQ==", "YQ=A"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64, UrlSafeUnpadded) {
  const Bytes bytes{0xFB, 0xFF, 0x00, 0x61};
  EXPECT_EQ(base64UrlEncodeUnpadded(bytes), "-_8AYQ");
  EXPECT_EQ(base64UrlDecodeUnpadded("-_8AYQ"), bytes);
  // Padding, the other alphabet, a lone character (six bits, too few for a byte) and nonzero
  // leftover bits are each refused.
  for (const char* bad : {"-_8AYQ==", "+/8AYQ", "A", "-_8AYR"}) {
    EXPECT_EQ(base64UrlDecodeUnpadded(bad), std::nullopt) << bad;
  }
}

TEST(Uuid, UpperCaseOutAnyCaseIn) {
  const auto lower = Uuid::parse("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->uuidString(), "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
  EXPECT_EQ(JsonValue<Uuid>::write(*lower), "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
  for (const char* bad : {"0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5",
                          "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c}", "0a1b2c3d-4e5f-6a7b-8c9d_0e1f2a3b4c5d",
                          "0g1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
  const auto random = Uuid::random();
  ASSERT_TRUE(random);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version; 4
  // marks a random UUID.
  EXPECT_EQ(random->uuidString()[14], '4');
  EXPECT_NE(Uuid::random(), random);
}

TEST(JsonIntegers, RangeCheckedAgainstTheFieldWidth) {
  EXPECT_EQ(JsonValue<std::uint8_t>::read(json(255)), 255);
  EXPECT_THROW(JsonValue<std::uint8_t>::read(json(256)), JsonError);
  EXPECT_THROW(JsonValue<std::uint16_t>::read(json(-1)), JsonError);
  // The lowest value of the type is still in range, while one past the highest on the next line is
  // not.
  EXPECT_EQ(JsonValue<std::int32_t>::read(json(-2147483648LL)), std::numeric_limits<std::int32_t>::min());
  EXPECT_THROW(JsonValue<std::int32_t>::read(json(2147483648LL)), JsonError);
  EXPECT_EQ(JsonValue<std::uint64_t>::read(json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_THROW(JsonValue<std::int64_t>::read(json::parse("18446744073709551615")), JsonError);
  // This is 2^64, one more than the field can hold; it must not wrap to 0 or be clamped.
  EXPECT_THROW(JsonValue<std::uint64_t>::read(json::parse("18446744073709551616")), JsonError);
  EXPECT_THROW(JsonValue<std::int32_t>::read(json("34")), JsonError);
  EXPECT_THROW(JsonValue<std::int32_t>::read(json(true)), JsonError);
}

TEST(JsonIntegers, WholeFloatsReadLikeThePlatformReader) {
  // A number written with a fraction or exponent is accepted when its value is whole, so 6.5e1
  // reads as 65. The range check still applies afterwards.
  EXPECT_EQ(JsonValue<std::int32_t>::read(json::parse("34.0")), 34);
  EXPECT_EQ(JsonValue<std::uint16_t>::read(json::parse("6.5e1")), 65);
  EXPECT_THROW(JsonValue<std::int32_t>::read(json::parse("34.5")), JsonError);
  EXPECT_THROW(JsonValue<std::uint8_t>::read(json::parse("256.0")), JsonError);
  EXPECT_THROW(JsonValue<std::uint32_t>::read(json::parse("-1.0")), JsonError);
  EXPECT_THROW(JsonValue<std::int64_t>::read(json::parse("9.3e18")), JsonError);
  // As a double this is exactly 2^64. The highest 64-bit value itself has no exact double, so a
  // careless comparison against it would let this one through.
  EXPECT_THROW(JsonValue<std::uint64_t>::read(json::parse("1.8446744073709552e19")), JsonError);
}

TEST(JsonFloats, NonFiniteCannotBeWritten) {
  // JSON has no notation for NaN or infinity, so writing them fails instead of producing null.
  EXPECT_THROW(JsonValue<double>::write(std::nan("")), JsonError);
  EXPECT_THROW(JsonValue<double>::write(INFINITY), JsonError);
  EXPECT_EQ(JsonValue<double>::read(json(3)), 3.0);
  EXPECT_EQ(JsonValue<Date>::read(json(12.5)).secondsSinceReferenceDate, 12.5);
}

// Minimal type with the fromJson and toJson pair, used to show that the reader handles such types
// directly, as elements of a vector, and with errors passing outward.
struct Inner {
  int value = 0;
  static Inner fromJson(const json& j) { return Inner{JsonObjectReader(j).required<int>("value")}; }
  json toJson() const {
    JsonObjectWriter w;
    w.set("value", value);
    return w.take();
  }
};

TEST(JsonObject, AbsentNullUnknownAndNested) {
  const auto j = json::parse(R"({"a":null,"inner":{"value":3},"list":[{"value":1}],"unknown":[1,2]})");
  const JsonObjectReader reader(j);
  // Null and a missing key read the same: empty when optional, an error when required.
  EXPECT_EQ(reader.optional<std::string>("a"), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("missing"), std::nullopt);
  EXPECT_THROW(reader.required<std::string>("a"), JsonError);
  EXPECT_EQ(reader.required<Inner>("inner").value, 3);
  EXPECT_EQ(reader.required<std::vector<Inner>>("list").at(0).value, 1);
  EXPECT_THROW(JsonObjectReader(json::parse(R"({"inner":{"value":"x"}})")).required<Inner>("inner"),
               JsonError);
  // The reader insists on an object from the start, so a wrong top-level type fails before any key
  // is read.
  EXPECT_THROW(JsonObjectReader{json::array()}, JsonError);

  JsonObjectWriter writer;
  // An empty optional leaves no key behind, which is why only the bytes appear in the text below.
  writer.setOptional<std::string>("absent", std::nullopt);
  writer.set("bytes", Bytes{1, 2, 3});
  EXPECT_EQ(writeJsonText(writer.take()), R"({"bytes":"AQID"})");
}

TEST(JsonText, BoundedSizeAndDepth) {
  // The text is exactly 11 bytes long, so the limit is inclusive.
  EXPECT_TRUE(parseJsonText(R"({"a":[1,2]})", 11));
  EXPECT_FALSE(parseJsonText(R"({"a":[1,2]})", 10));
  EXPECT_FALSE(parseJsonText("{\"a\":", 100));
  // At 80 bytes this is far below the size limit; it is the nesting of 40 levels that gets it
  // refused, while 10 levels pass.
  EXPECT_FALSE(parseJsonText(std::string(40, '[') + std::string(40, ']'), 1000));
  EXPECT_TRUE(parseJsonText(std::string(10, '[') + std::string(10, ']'), 1000));
  // A lone 0xFF is not valid UTF-8 and cannot be written as JSON text.
  EXPECT_THROW(writeJsonText(json(std::string("\xff"))), JsonError);
}
