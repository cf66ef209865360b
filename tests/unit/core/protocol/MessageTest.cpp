/*
 * Checks the JSON form of Message in both directions: what encoding writes, what decoding accepts,
 * and what each of them refuses. The helpers build the test values, with everyField giving a
 * message that has every field set, and most results are compared as whole messages, so a lost or
 * altered field shows up as a mismatch. The later tests probe the edges: integer widths, malformed
 * text, the size and nesting bounds, and values that JSON cannot carry. Decoding and encoding
 * report failure through their result, not by an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/JsonObject.hpp"
#include "core/protocol/Message.hpp"

using namespace kestrune::core;
using nlohmann::json;

namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be well-formed
// UUIDs.
Uuid uuid(const char* text) {
  return *Uuid::parse(text);
}

// A message with every one of the 39 fields present, nested records included.
Message everyField(MessageKind kind) {
  // The kind counts as one of the 39 fields, and the assignments below set the other 38. A new
  // message field has to be added here and to the count in the round-trip test, or that test never
  // exercises it.
  Message m(kind);
  m.capabilities = std::vector<std::string>{"session-v2", "hevc-v1"};
  m.preferences = VideoPreferences{VideoQualityProfile::sharp, false, 1920, 60};
  m.clientVideoLimits = ClientVideoLimits{120, 2, true};
  m.audioEnabled = true;
  // A false flag must still be written. If it were dropped, it would read back as unset, which
  // does not equal false.
  m.audioAllowed = false;
  m.audioCodec = AudioCodec::aacELD;
  m.clipboardAllowed = true;
  m.success = false;
  // The largest unsigned 32-bit value, which a signed 32-bit step on the way would not hold.
  m.inputEpoch = 4'294'967'295u;
  m.canControl = true;
  m.requestID = "8C1F0F4E-2B5A-4D49-9F43-6B0E5C2D7A11";
  m.name = "민지의 iPad";
  m.deviceModelName = "iPad Pro 11 (M1)";
  m.deviceModelIdentifier = "iPad13,4";
  m.credentialID = uuid("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
  m.secret = Bytes(32, 0x11);
  m.challenge = Bytes(32, 0x22);
  m.proof = Bytes(32, 0x33);
  m.hostID = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  m.port = 65535;
  m.externalEndpoint = ConnectionEndpoint{"home.example.net", 52781};
  // The revision is the largest unsigned 64-bit value. Neither a signed 64-bit integer nor a
  // double can hold it exactly, so the round trip fails if the number passes through either.
  m.directEndpointState =
      DirectEndpointState{uuid("12345678-1234-1234-1234-123456789ABC"), 18'446'744'073'709'551'615u,
                          ConnectionEndpoint{"198.51.101.7", 40000}};
  // 17,179,869,184 is 16 times 2^30, so both byte counts here need more than 32 bits.
  m.macInfo = CachedMacInfo{"Studio Mac", 17'179'869'184, "14.5", 494'000'000'000};
  m.displayID = 69'733'248;
  // One display has no refresh rate and the next has one, so a single array covers the nested
  // optional both absent and present.
  RemoteDisplay display{1, "Built-in Retina Display", 3024, 1964, std::nullopt};
  RemoteDisplay external{2, "LG UltraFine", 5120, 2880, 59.94};
  m.displays = std::vector<RemoteDisplay>{display, external};
  m.viewport = PixelSize{2388, 1668};
  auto stream = StreamDescription::h264(1920, 1080, 3840, 2160, Bytes{0x67, 0x42}, Bytes{0x68, 0xCE}, 7);
  stream.targetFPS = 60;
  stream.targetBitrate = 12'000'000;
  stream.reasons = std::vector<VideoLimitReason>{VideoLimitReason::congestion, VideoLimitReason::thermal};
  m.stream = stream;
  RemoteInput input(InputKind::move, 7);
  input.x = 0.25;
  input.y = 0.75;
  input.modifiers = std::numeric_limits<std::uint64_t>::max();
  input.isStylus = true;
  input.pressure = 0.5;
  m.input = input;
  // Mixes multi-byte characters with a quote, a backslash and a newline, which JSON must escape,
  // and a slash, which it may leave bare.
  m.text = "안녕하세요 \"quoted\" \\ / \n";
  m.timestamp = 765'432'100.125;
  m.inputSourceID = "com.apple.inputmethod.Korean.2SetKorean";
  m.inputSourceIsKorean = true;
  m.curtainAllowed = false;
  m.curtainEnabled = true;
  m.signalingURL = "wss://relay.example.com";
  m.presenceSecret = Bytes(32, 0x44);
  // The trailing zero byte has to survive, so these bytes cannot be handled as a C string.
  m.wallpaperThumbnail = Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00};
  m.wallpaperHash = std::string(64, 'a');
  return m;
}

// Only for messages known to encode, as the result is dereferenced without a check. Tests that
// expect a failure call encode or encodeText themselves.
std::string text(const Message& m) {
  return *m.encodeText();
}

}  // namespace

// Entry i of the list is compared with the i-th kind, from kind to name and back. A kind added to
// the enum therefore needs its name at the same position here.
TEST(MessageKind, WireNamesAreExactAndInDeclarationOrder) {
  const char* names[] = {"hello",
                         "challenge",
                         "authenticate",
                         "approved",
                         "rejected",
                         "ready",
                         "start",
                         "viewport",
                         "input",
                         "ping",
                         "pong",
                         "stop",
                         "error",
                         "streamConfig",
                         "controlState",
                         "sessionOptions",
                         "sessionState",
                         "clipboardRead",
                         "clipboardWrite",
                         "clipboardResult",
                         "connectionInfo",
                         "macInfo",
                         "keyframeRequest",
                         "inputSourceState",
                         "inputSourceToggle",
                         "curtainState",
                         "curtainToggle",
                         "wallpaperThumbnail"};
  const auto kinds = allCases<MessageKind>();
  // Ends the test on a length mismatch, because the loop could otherwise index past the end of
  // names.
  ASSERT_EQ(kinds.size(), std::size(names));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(wireName(kinds[i]), names[i]);
    EXPECT_EQ(fromWireName<MessageKind>(names[i]), kinds[i]);
  }
  // Near misses: lookup neither folds case nor trims, so "ping " with its trailing space and
  // "keyFrameRequest" with a capital F match nothing.
  for (const char* other : {"Ping", "PING", "ping ", "", "keyFrameRequest", "bye"}) {
    EXPECT_EQ(fromWireName<MessageKind>(other), std::nullopt) << other;
  }
}

TEST(Message, EveryKindRoundTripsBareAndWithEveryField) {
  for (const MessageKind kind : allCases<MessageKind>()) {
    const Message bare(kind);
    const std::string bareText = text(bare);
    // Unset fields are left out, not written as null: a bare ping must give exactly
    // {"kind":"ping"}.
    EXPECT_EQ(bareText, R"({"kind":")" + std::string(wireName(kind)) + R"("})");
    EXPECT_EQ(Message::decode(bareText).value(), bare);

    const Message full = everyField(kind);
    const auto encoded = full.encode();
    ASSERT_TRUE(encoded) << wireName(kind);
    // Counts top-level keys, where a nested record is one key. If a field were skipped by the
    // writer, the reader and the equality operator alike, the comparison below would still pass
    // and only this count would show it.
    EXPECT_EQ(json::parse(encoded->begin(), encoded->end()).size(), 39u);
    const auto decoded = Message::decode(*encoded);
    ASSERT_TRUE(decoded) << wireName(kind);
    EXPECT_EQ(*decoded, full) << wireName(kind);
  }
}

TEST(Message, AbsentNullAndUnknownKeys) {
  // futureField is skipped together with the object inside it, so a peer may send keys that this
  // reader does not know.
  const auto pong = Message::decode(R"({"kind":"pong","timestamp":12.5,"futureField":{"a":[1,2]}})");
  ASSERT_TRUE(pong);
  Message expected(MessageKind::pong);
  expected.timestamp = 12.5;
  EXPECT_EQ(*pong, expected);

  // Null reads as absent for a byte field and a number alike, so the result equals a bare message
  // of that kind.
  const auto challenge = Message::decode(R"({"challenge":null,"kind":"challenge","port":null})");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(*challenge, Message(MessageKind::challenge));

  // A present-but-empty value is not absent.
  Message empty(MessageKind::ready);
  empty.displays = std::vector<RemoteDisplay>{};
  empty.text = "";
  empty.secret = Bytes{};
  // Keys come out in alphabetical order, not in order of assignment: text is set before secret
  // above but written after it.
  EXPECT_EQ(text(empty), R"({"displays":[],"kind":"ready","secret":"","text":""})");
  EXPECT_EQ(Message::decode(text(empty)).value(), empty);
}

TEST(Message, WireFormsOfIdentifiersAndBytes) {
  const auto m =
      Message::decode(R"({"kind":"authenticate","credentialID":"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"})");
  ASSERT_TRUE(m);
  // Lower-case hex is accepted on reading but written in upper case, so decoding and encoding
  // again can change the text of an identifier without changing its value.
  EXPECT_EQ(text(*m), R"({"credentialID":"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D","kind":"authenticate"})");

  Message challenge(MessageKind::challenge);
  // 32 bytes are ten groups of three plus two left over, which makes 11 groups of 4 characters: 44
  // in all, with one '=' at index 43. Three bytes of 0xFB split into the six-bit values 62, 63, 47
  // and 59, and 62 is '+' in the standard alphabet but '-' in the URL-safe one.
  challenge.challenge = Bytes(32, 0xFB);
  const auto written = json::parse(text(challenge))["challenge"].get<std::string>();
  EXPECT_EQ(written.size(), 44u);
  EXPECT_EQ(written.back(), '=');
  EXPECT_NE(written[42], '=');
  EXPECT_NE(written.find('+'), std::string::npos);  // standard alphabet, not URL-safe
}

TEST(Message, IntegerWidthsAcceptTheLimitAndRefuseOnePast) {
  struct Case {
    const char* key;
    json atLimit;
    json pastLimit;
  };
  const Case cases[] = {
      {"port", 65535, 65536},
      {"inputEpoch", 4294967295u, 4294967296u},
      {"displayID", 4294967295u, 4294967296u},
  };
  for (const auto& c : cases) {
    // Each inner pair starts with a string, so nlohmann builds an object from the braces. The
    // later assignments replace only the key under test.
    json j = {{"kind", "start"}, {c.key, c.atLimit}};
    EXPECT_TRUE(Message::decode(j.dump())) << c.key;
    j[c.key] = c.pastLimit;
    EXPECT_FALSE(Message::decode(j.dump())) << c.key;
    // A negative number must be refused, not wrapped: -1 cut down to 16 bits would be 65535, which
    // is an accepted port.
    j[c.key] = -1;
    EXPECT_FALSE(Message::decode(j.dump())) << c.key;
  }
}

TEST(Message, MalformedReadsFailAsAWhole) {
  // The texts run from a wrong or missing kind, through a root that is not a single object and
  // broken syntax, to wrongly typed fields and faults inside nested records. One bad field refuses
  // the whole message; it is not dropped while the rest is kept. A viewport without a height, for
  // example, does not decode to a ready message with no viewport.
  const char* texts[] = {
      R"({"kind":"Ping"})",
      R"({"kind":"goodbye"})",
      R"({"timestamp":1})",
      R"({"kind":9})",
      R"([{"kind":"ping"}])",
      R"("ping")",
      R"({"kind":"ping")",
      R"({"kind":"ping"} {"kind":"ping"})",
      "",
      R"({"kind":"ping","port":1.5})",
      R"({"kind":"ping","port":"80"})",
      R"({"kind":"ping","canControl":"true"})",
      R"({"kind":"ping","canControl":1})",
      R"({"kind":"ping","timestamp":"now"})",
      R"({"kind":"ping","text":7})",
      R"({"kind":"ping","challenge":"not base64!"})",
      R"({"kind":"ping","challenge":"AAAA AAA="})",
      R"({"kind":"ping","proof":"-_8A"})",
      R"({"kind":"ping","credentialID":"0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D"})",
      R"({"kind":"ping","capabilities":"session-v2"})",
      R"({"kind":"ping","capabilities":["session-v2",2]})",
      R"({"kind":"ping","displays":{"id":1}})",
      R"({"kind":"ping","audioCodec":"aac"})",
      R"({"kind":"input","input":{"kind":"move"}})",
      R"({"kind":"input","input":{"kind":"wiggle","generation":1}})",
      R"({"kind":"input","input":{"kind":"key","keyCode":65536,"generation":1}})",
      R"({"kind":"streamConfig","stream":{"width":2,"height":2,"sourceWidth":2,"sourceHeight":2,"pps":"aA==","generation":1}})",
      R"({"kind":"macInfo","macInfo":{"deviceName":"Mac","memoryBytes":-1,"systemVersion":"14","startupCapacityBytes":1}})",
      R"({"kind":"ready","directEndpointState":{"revision":1}})",
      R"({"kind":"ready","viewport":{"width":10}})",
      "{\"kind\":\"ping\",\"text\":\"\xff\"}",
  };
  // A view made from a plain pointer ends at the first NUL, so the NUL case below passes its
  // length by hand: 15 bytes of JSON, the NUL and 8 more bytes make 24.
  for (const char* t : texts) EXPECT_FALSE(Message::decode(std::string_view(t))) << t;
  // The parser must not stop at a NUL byte and ignore what follows it.
  EXPECT_FALSE(Message::decode(std::string_view("{\"kind\":\"ping\"}\0{garbage", 24)));
  // An unknown kind gives the general invalidMessage error, the same one that encoding reports for
  // a NaN timestamp.
  EXPECT_EQ(Message::decode(std::string_view(R"({"kind":"Ping"})")).error(), ConnectError::invalidMessage());

  // The counterpart of the refused move above: a nested input is complete with just its kind and
  // generation.
  const auto releaseAll = Message::decode(R"({"kind":"input","input":{"kind":"releaseAll","generation":3}})");
  ASSERT_TRUE(releaseAll);
  EXPECT_EQ(releaseAll->input, RemoteInput(InputKind::releaseAll, 3));
}

TEST(Message, TextBoundAndNestingBound) {
  const std::string head = R"({"kind":"clipboardWrite","text":")";
  const std::string tail = R"("})";
  // The filler makes head, filler and tail add up to exactly the limit. An 'x' takes one byte and
  // needs no escape, so filler length and byte count agree.
  const std::string atLimit =
      head + std::string(Message::maximumJsonBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(atLimit.size(), Message::maximumJsonBytes);
  EXPECT_TRUE(Message::decode(atLimit));
  // One more 'x' than the accepted text, so length is the only difference between the two.
  const std::string pastLimit =
      head + std::string(atLimit.size() - head.size() - tail.size() + 1, 'x') + tail;
  EXPECT_FALSE(Message::decode(pastLimit));

  // Deep nesting in an ignored key is refused before any record is walked.
  std::string deep = R"({"kind":"ping","x":)";
  deep += std::string(10'000, '[') + std::string(10'000, ']') + "}";
  // Shows that the 10,000 bracket pairs are valid JSON, so the refusal below cannot come from a
  // syntax error.
  ASSERT_TRUE(json::accept(deep));
  EXPECT_FALSE(Message::decode(deep));
}

TEST(Message, NonFiniteNumbersCannotBeWritten) {
  // JSON has no form for these, and nlohmann's dump writes null in their place. Since null reads
  // as absent, the value would silently vanish on the other side if encoding did not fail.
  const double bad[] = {std::nan(""), INFINITY, -INFINITY};
  for (const double value : bad) {
    Message ping(MessageKind::ping);
    ping.timestamp = value;
    EXPECT_EQ(ping.encode().error(), ConnectError::invalidMessage());

    // The refusal has to reach values inside a nested record, and below that inside an array of
    // records, not just top-level fields.
    Message input(MessageKind::input);
    input.input = RemoteInput(InputKind::move, 1);
    input.input->x = value;
    EXPECT_FALSE(input.encode());

    Message ready(MessageKind::ready);
    ready.displays = std::vector<RemoteDisplay>{RemoteDisplay{1, "Display", 100, 100, value}};
    EXPECT_FALSE(ready.encodeText());
  }
  Message clipboard(MessageKind::clipboardResult);
  // 0xC3 opens a two-byte UTF-8 sequence and the second byte is not there, so the string is not
  // valid UTF-8. Encoding refuses it just as decoding refuses a stray 0xFF.
  clipboard.text = std::string("\xC3", 1);  // cut in the middle of a character
  EXPECT_FALSE(clipboard.encode());
}
