/*
 * Checks the parts of the signaling client that need no server: building the connection address,
 * validating and clamping its parameters, and refusing work before it connects. make() either
 * returns a client or an error, and the client's calls deliver their results through callbacks
 * once the io_context runs. The error texts shown to users are fixed here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "core/signaling/SignalingClient.hpp"
#include "core/signaling/SignalingRoom.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "tests/unit/core/signaling/SignalingTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

namespace {

// Room and proof are 64 lowercase hexadecimal characters, the form makeURL insists on.
const std::string room(64, 'a');
const std::string proof(64, 'b');

// Valid parameters by default, so each test changes just the one it is about.
SignalingClient::Parameters parameters(std::string url, SignalingRole role = SignalingRole::client,
                                       double timeout = 15, bool allowLoopback = false) {
  return {std::move(url), sampleSecret(), sampleHostID(), sampleDeviceID(), role, timeout, allowLoopback};
}

}  // namespace

TEST(SignalingClient, ConnectionURLs) {
  struct Case {
    std::string base;
    bool allowLoopback;
    std::optional<std::string> url;
  };
  // The same query is expected on every accepted row, so the rows differ only in how the base
  // address is treated.
  const std::string query = "?role=host&bucket=5666667&proof=" + proof;
  // Both http and ws schemes end up as WebSocket ones, and extra slashes in the base path
  // collapse. Unencrypted addresses pass only for a loopback host with the allowance set: either
  // condition alone is refused. A base that brings its own query is refused too.
  const Case cases[] = {
      {"https://relay.example.com", false, "wss://relay.example.com/v2/signal/" + room + query},
      {"https://relay.example.com/", false, "wss://relay.example.com/v2/signal/" + room + query},
      {"HTTPS://relay.example.com:8443/base/", false,
       "wss://relay.example.com:8443/base/v2/signal/" + room + query},
      {"wss://relay.example.com/base", false, "wss://relay.example.com/base/v2/signal/" + room + query},
      {"wss://relay.example.com//base//", false, "wss://relay.example.com/base/v2/signal/" + room + query},
      {"http://127.0.0.1:8080", true, "ws://127.0.0.1:8080/v2/signal/" + room + query},
      {"ws://localhost", true, "ws://localhost/v2/signal/" + room + query},
      {"http://127.0.0.1:8080", false, std::nullopt},
      {"http://relay.example.com", true, std::nullopt},
      {"ftp://relay.example.com", true, std::nullopt},
      {"https://relay.example.com/?x=1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto url =
        SignalingClient::makeURL(c.base, room, SignalingRole::host, 5666667, proof, c.allowLoopback);
    if (c.url) {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->buffer(), *c.url);
    } else {
      EXPECT_EQ(url.error(), SignalingError::invalidURL());
    }
  }
  // One character short, 63 instead of 64.
  EXPECT_EQ(
      SignalingClient::makeURL("https://r.example", room.substr(1), SignalingRole::host, 1, proof, false)
          .error(),
      SignalingError::invalidRoomID());
  // An uppercase digit makes the proof invalid, and a bad proof is reported with the same error as
  // a bad room.
  EXPECT_EQ(SignalingClient::makeURL("https://r.example", room, SignalingRole::host, 1, "B" + proof.substr(1),
                                     false)
                .error(),
            SignalingError::invalidRoomID());
}

TEST(SignalingClient, ConstructionChecksAndClamps) {
  boost::asio::io_context io;
  auto tls = WebSocketConnection::makeClientTlsContext();
  EXPECT_EQ(SignalingClient::make(io, tls, parameters("http://127.0.0.1:9")).error(),
            SignalingError::invalidURL());
  EXPECT_TRUE(
      SignalingClient::make(io, tls, parameters("http://127.0.0.1:9", SignalingRole::client, 15, true)));
  auto shortSecret = parameters("https://relay.example.com");
  // Drops the last byte, since a secret of the wrong length must be refused at construction and
  // not at first use.
  shortSecret.secret = Bytes(shortSecret.secret.begin(), shortSecret.secret.end() - 1);
  EXPECT_EQ(SignalingClient::make(io, tls, shortSecret).error(), SignalingError::invalidSecret());

  struct Case {
    double given;
    double stored;
  };
  // The limit is held between 1 and 60 seconds: 1500 becomes 60, and 0.1 becomes 1. NaN also takes
  // the lower bound, so it can never reach a timer.
  for (const auto& c : {Case{1500, 60}, Case{0.1, 1}, Case{std::nan(""), 1}, Case{20, 20}}) {
    auto client =
        SignalingClient::make(io, tls, parameters("https://relay.example.com", SignalingRole::host, c.given));
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->timeout(), c.stored);
    // The client derives its room from the secret and the two IDs, so the result must match a
    // direct derivation from the same values.
    EXPECT_EQ((*client)->roomID(), *SignalingRoom::roomID(sampleSecret(), sampleHostID(), sampleDeviceID()));
    EXPECT_EQ((*client)->role(), SignalingRole::host);
  }
}

TEST(SignalingClient, RefusesBeforeConnecting) {
  boost::asio::io_context io;
  auto tls = WebSocketConnection::makeClientTlsContext();
  // Port 9 on this machine: nothing listens, and nothing may be tried.
  auto client = *SignalingClient::make(io, tls, parameters("https://127.0.0.1:9", SignalingRole::client));
  // Optional, so that a callback that never ran can be told from one that delivered an error.
  std::optional<SignalingClient::Result> exchanged;
  // The payload is made for the host role while this client has the client role. The mismatch must
  // surface as a malformed envelope, not as a failed connection.
  client->exchange(samplePayload(SignalingRole::host, SignalingClient::systemWallClock()), std::nullopt,
                   [&](SignalingClient::Result r) { exchanged = std::move(r); });
  // Closing comes before listen, which must then end as disconnected instead of opening a
  // connection.
  client->close();
  std::optional<SignalingClient::Result> listened;
  client->listen(
      30, 0, [](SignalingPayload, SignalingClient::Reply) { ADD_FAILURE() << "no offer can arrive"; },
      [&](SignalingClient::Result r) { listened = std::move(r); });
  // Two seconds is an upper bound: the call returns earlier once the io_context has no work left.
  io.run_for(std::chrono::seconds(2));
  ASSERT_TRUE(exchanged);
  EXPECT_EQ(exchanged->error(), SignalingError::malformedEnvelope());
  ASSERT_TRUE(listened);
  EXPECT_EQ(listened->error(), SignalingError::disconnected());
}

// These texts reach the user word for word, so a change in wording has to be made here too.
TEST(SignalingError, Texts) {
  EXPECT_EQ(SignalingError::invalidSecret().message(), "유효하지 않은 기기 비밀 키입니다.");
  EXPECT_EQ(SignalingError::timeout().message(), "시그널링 응답 시간이 초과되었습니다.");
  EXPECT_EQ(SignalingError::disconnected().message(), "시그널링 연결이 종료되었습니다.");
  EXPECT_EQ(SignalingError::expiredPayload().message(), "시그널링 메시지가 만료되었습니다.");
  EXPECT_EQ(SignalingError::authenticationFailed().message(), "시그널링 메시지 인증에 실패했습니다.");
}
