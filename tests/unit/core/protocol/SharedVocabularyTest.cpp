/*
 * Pins down small shared types: the Korean error texts, the host and port rules of an endpoint,
 * and the spellings of the wire enums. Endpoint checking has two steps, as fromJson looks at
 * presence, type and range, and isValid applies the host and port rules afterwards. A lookup by
 * name gives nullopt on failure, while the JSON readers throw JsonError.
 */
#include <gtest/gtest.h>

#include "core/audio/AudioCodec.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/direct/ConnectionRoute.hpp"
#include "core/json/JsonObject.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/video/VideoCodec.hpp"

using namespace kestrune::core;

TEST(ConnectError, MessagesAreTheUserFacingTexts) {
  EXPECT_EQ(ConnectError::storage(-25300).errorDescription(), "기기 보안 저장소 오류 (-25300).");
  // A status of 0 is printed like any other number, not left out.
  EXPECT_EQ(ConnectError::storage(0).errorDescription(), "기기 보안 저장소 오류 (0).");
  EXPECT_EQ(ConnectError::invalidInvite().errorDescription(), "올바른 Kestrune 연결 QR이 아닙니다.");
  EXPECT_EQ(ConnectError::expiredInvite().errorDescription(),
            "연결 QR이 만료되었습니다. 컴퓨터에서 새 QR을 열어 주세요.");
  EXPECT_EQ(ConnectError::invalidMessage().errorDescription(), "연결 데이터가 올바르지 않습니다.");
  EXPECT_EQ(ConnectError::oversizedFrame().errorDescription(), "허용된 전송 크기를 초과했습니다.");
  EXPECT_EQ(ConnectError::randomFailure().errorDescription(), "안전한 연결 키를 만들지 못했습니다.");
}

TEST(ConnectionEndpoint, HostRule) {
  struct Case {
    std::string host;
    bool valid;
  };
  // The limit of 253 applies to the host as a whole, so even a single label of that length passes.
  // An underscore, a space or a non-ASCII letter is refused, while the colons and % suffix of a
  // scoped IPv6 address are allowed.
  const Case cases[] = {
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {"my mac", false},
      {"my_mac", false},
      {"맥북.local", false},
      {"fe80::1%en0", true},
      {"192.0.2.7", true},
      {"my-mac.local", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionEndpoint::isValidHost(c.host), c.valid) << c.host;
  // An empty string holds no bad character, so this check alone does not catch it; isValidHost
  // must refuse it separately.
  EXPECT_FALSE(hasInvalidHostCharacters(""));
  // The extra parentheses stop the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_FALSE((ConnectionEndpoint{"192.0.2.7", 0}.isValid()));
  EXPECT_TRUE((ConnectionEndpoint{"192.0.2.7", 1}.isValid()));
}

TEST(ConnectionEndpoint, DescriptionAndEquality) {
  // A host with colons is bracketed, so that the last colon clearly starts the port.
  EXPECT_EQ((ConnectionEndpoint{"::1", 443}.description()), "[::1]:443");
  EXPECT_EQ((ConnectionEndpoint{"example.test", 8}.description()), "example.test:8");
  EXPECT_EQ((ConnectionEndpoint{"fe80::1%en0", 52781}.description()), "[fe80::1%en0]:52781");
  // Hosts are compared by exact text, so a difference in case alone makes two endpoints unequal.
  EXPECT_NE((ConnectionEndpoint{"Mac.local", 1}), (ConnectionEndpoint{"mac.local", 1}));
}

TEST(ConnectionEndpoint, JsonNeedsBothKeysAndAPortInRange) {
  const auto endpoint =
      ConnectionEndpoint::fromJson(nlohmann::json::parse(R"({"host":"h","port":65535,"x":1})"));
  EXPECT_EQ(endpoint, (ConnectionEndpoint{"h", 65535}));
  EXPECT_THROW(ConnectionEndpoint::fromJson(nlohmann::json::parse(R"({"host":"h","port":65536})")),
               JsonError);
  EXPECT_THROW(ConnectionEndpoint::fromJson(nlohmann::json::parse(R"({"host":"h"})")), JsonError);
  // For a required key, null is refused just like a missing key.
  EXPECT_THROW(ConnectionEndpoint::fromJson(nlohmann::json::parse(R"({"host":"h","port":null})")), JsonError);
  // Reading does not apply the host rule: consumers call isValid.
  EXPECT_NO_THROW(ConnectionEndpoint::fromJson(nlohmann::json::parse(R"({"host":"","port":0})")));
  EXPECT_EQ(ConnectionEndpoint::fromJson(endpoint.toJson()), endpoint);
}

TEST(WireEnums, ExactCaseNamesOnly) {
  EXPECT_EQ(fromWireName<VideoCodec>("hevc444"), VideoCodec::hevc444);
  EXPECT_EQ(fromWireName<VideoCodec>("HEVC"), std::nullopt);
  EXPECT_EQ(fromWireName<AudioCodec>("PCM16"), std::nullopt);
  EXPECT_EQ(fromWireName<AudioCodec>("aacELD"), AudioCodec::aacELD);
  EXPECT_EQ(wireName(ConnectionRoute::p2p), "p2p");
  const auto routes = allCases<ConnectionRoute>();
  // Must hold before the three indexed reads below.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0], ConnectionRoute::local);
  EXPECT_EQ(routes[1], ConnectionRoute::external);
  EXPECT_EQ(routes[2], ConnectionRoute::p2p);
  EXPECT_THROW(JsonValue<VideoCodec>::read("h265"), JsonError);
}
