// The signaling client against a WebSocket relay written with python3's
// websockets package, over TLS with a CA this test makes with openssl. The
// relay forwards every message of a room to the room's other connections (and,
// when asked, back to the sender) and logs each connection's close code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/url/parse.hpp>

#include "core/base/Crypto.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/signaling/OfferReplayGuard.hpp"
#include "core/signaling/SignalingClient.hpp"
#include "core/signaling/SignalingEnvelope.hpp"
#include "core/signaling/SignalingRetryBackoff.hpp"
#include "core/signaling/SignalingRoom.hpp"
#include "core/signaling/SignalingWireFrame.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "tests/support/interop/TestCertificates.hpp"
#include "tests/support/interop/TestWebSocketRelay.hpp"

using namespace kestrune::core;
using kestrune::test::TestWebSocketRelay;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Bytes 0xA0 up to 0xBF. Built the same on each call, so the clients, the room id and the sealed
// test frames all rest on one secret.
Bytes deviceSecret() {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  return secret;
}

const Uuid hostID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid deviceID = *Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAAAA");

// The seed marks both the port and the nonce: seed 2 gives port 40002 and sixteen bytes of 2, so a
// test can tell which payload came through. The default timestamp is read anew on each call, as
// C++ evaluates default arguments at the call.
SignalingPayload payload(SignalingRole role, std::uint8_t nonceSeed,
                         double timestamp = SignalingClient::systemWallClock()) {
  SignalingPayload p;
  p.role = role;
  p.candidates = {
      {SignalingCandidate::Kind::stun, "203.1.113.7", static_cast<std::uint16_t>(40000 + nonceSeed)}};
  p.natBehavior = NATMappingBehavior::endpointIndependent;
  p.sessionNonce = Bytes(16, nonceSeed);
  p.timestamp = timestamp;
  return p;
}

// An empty optional means the call did not finish in time; a filled one holds its result, good or
// bad. Tests therefore check twice, first that it ended and then how. get() empties the future, so
// a finished one can be waited for once.
template <class T>
std::optional<T> waitFor(std::future<T>& future, std::chrono::milliseconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class SignalingRelayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = TestWebSocketRelay::prepareForTest("signal-relay", TestWebSocketRelay::signalingScript);
    if (!relay_) return;
    port_ = relay_->port();
    tls_ = WebSocketConnection::makeClientTlsContext(relay_->caFile());
    // The clients are given the same secret and ids, so this is the room they should meet in;
    // RawPeer joins it by name and sealedFrame seals for it.
    room_ = *SignalingRoom::roomID(deviceSecret(), hostID, deviceID);
  }

  void TearDown() override {
    hostClient_.reset();
    deviceClient_.reset();
    relay_.reset();
    io_.shutdown();
  }

  // The mode is "forward" or "echo"; echo also returns a message to its sender. A second call
  // after stop() must bring the relay back on the same port, because port_ is read once in SetUp.
  void startRelay(const std::string& mode = "forward") {
    ASSERT_TRUE(relay_->start({mode})) << relay_->failure();
  }

  std::vector<std::string> logLines() const { return relay_->logLines(); }
  long count(const std::string& prefix) const { return relay_->count(prefix); }

  // Waits until the relay has logged `n` lines starting with `prefix`: a
  // connection is in its room only once its "open" line is there.
  bool waitForLines(const std::string& prefix, long n) {
    // The log covers the whole test, restarts included, so n counts from its beginning: after one
    // host and one device have connected, the next connection is awaited with 3.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (count(prefix) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until the relay has logged `n` closes with that code.
  bool waitForCloses(const std::string& code, long n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const auto lines = logLines();
      const long seen = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        // The code has to be the last word of the line: for "1000" the last five characters must
        // be " 1000". The size test comes first because the subtraction after it is unsigned and
        // would wrap on a short line.
        return l.rfind("close ", 0) == 0 && l.size() > code.size() &&
               l.substr(l.size() - code.size() - 1) == " " + code;
      });
      if (seen >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Clients differ in role; secret, ids and relay address are shared. Passing another tls replaces
  // the trust in the relay's CA, which the certificate test uses.
  std::shared_ptr<SignalingClient> makeClient(SignalingRole role,
                                              std::shared_ptr<boost::asio::ssl::context> tls = {}) {
    auto client = SignalingClient::make(io_.context(), tls ? tls : tls_,
                                        {baseURL(), deviceSecret(), hostID, deviceID, role, 10, false});
    EXPECT_TRUE(client);
    return *client;
  }

  std::future<SignalingClient::Result> exchange(const std::shared_ptr<SignalingClient>& client,
                                                SignalingPayload offer, double timeout = 10) {
    // Shared, because the completion may run after this function has returned, and because a
    // lambda holding the promise itself could not be copied. A promise takes one value, so the
    // completion has to run once.
    auto promise = std::make_shared<std::promise<SignalingClient::Result>>();
    client->exchange(std::move(offer), timeout,
                     [promise](SignalingClient::Result result) { promise->set_value(std::move(result)); });
    return promise->get_future();
  }

  std::future<SignalingClient::Result> listen(const std::shared_ptr<SignalingClient>& client,
                                              SignalingClient::OfferHandler handler, double window = 10,
                                              double ping = 0,
                                              std::shared_ptr<OfferReplayGuard> guard = nullptr) {
    // window and ping are seconds. A guard given by the caller can outlive this call, so the
    // offers it has seen carry over to a later client.
    auto promise = std::make_shared<std::promise<SignalingClient::Result>>();
    client->listen(
        window, ping, std::move(handler),
        [promise](SignalingClient::Result result) { promise->set_value(std::move(result)); },
        std::move(guard));
    return promise->get_future();
  }

  // A raw member of the room: sends whatever the test wants, sees what others send.
  class RawPeer {
   public:
    // Blocks until the connection attempt has ended, so a test can use the peer as soon as it is
    // constructed. That wait is also what allows the handlers to capture locals by reference.
    RawPeer(SignalingRelayInterop& test) : strand_(test.io_.makeStrand()) {
      connection_ = WebSocketConnection::make(strand_, test.tls_);
      std::promise<boost::system::error_code> connected;
      const std::string text =
          "wss://127.0.0.1:" + std::to_string(test.port_) + "/v2/signal/" + test.room_ + "?role=raw";
      const boost::urls::url url(boost::urls::parse_uri(text).value());
      WebSocketConnection::Options options;
      options.maxMessageBytes = 1 << 16;
      boost::asio::post(strand_, [&] {
        connection_->connect(url, options,
                             [&](boost::system::error_code error) { connected.set_value(error); });
      });
      const auto error = connected.get_future().get();
      EXPECT_FALSE(error) << error.message();
    }
    ~RawPeer() {
      // The task holds its own reference, because the peer may be destroyed before the strand gets
      // to it.
      boost::asio::post(strand_, [connection = connection_] { connection->close(1000); });
    }

    void send(std::string text, bool binary = false) {
      std::promise<boost::system::error_code> sent;
      boost::asio::post(strand_, [&] {
        connection_->send(
            std::move(text), [&](boost::system::error_code error) { sent.set_value(error); }, binary);
      });
      EXPECT_FALSE(sent.get_future().get());
    }

    // The next message, within the limit.
    std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
      // Shared here, unlike in send(): after the limit this returns while the receive is still
      // waiting, and its handler then needs a promise that still exists.
      auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
      boost::asio::post(strand_, [this, promise] {
        connection_->receive(
            [promise](boost::system::error_code error, WebSocketConnection::Message message) {
              promise->set_value(error ? std::nullopt : std::optional<std::string>(std::move(message.data)));
            });
      });
      auto future = promise->get_future();
      if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
      return future.get();
    }

   private:
    IoRuntime::Strand strand_;
    std::shared_ptr<WebSocketConnection> connection_;
  };

  // Seals with the real secret and room, so the frame authenticates. Anything the client then
  // refuses about it is due to its contents, such as its age or role.
  std::string sealedFrame(const SignalingPayload& p) {
    return *SignalingWireFrame::encode(*SignalingEnvelope::seal(p, deviceSecret(), room_));
  }

  std::uint16_t port_ = 0;
  std::string room_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  IoRuntime io_{2};
  std::unique_ptr<TestWebSocketRelay> relay_;
  std::shared_ptr<SignalingClient> hostClient_;
  std::shared_ptr<SignalingClient> deviceClient_;
};

// The answer is stamped when it is sent, not when the test built it, so waiting for an offer does
// not age it. calls is raised from the io threads while the test reads it, hence atomic, and must
// outlive the handler.
SignalingClient::OfferHandler answeringWith(SignalingPayload answer, std::atomic<int>* calls = nullptr) {
  return [answer, calls](SignalingPayload, SignalingClient::Reply reply) {
    if (calls) ++*calls;
    auto fresh = answer;
    fresh.timestamp = SignalingClient::systemWallClock();
    reply(fresh);
  };
}

}  // namespace

TEST_F(SignalingRelayInterop, OfferAndAnswerRoundTripAndCloseNormally) {
  startRelay();
  hostClient_ = makeClient(SignalingRole::host);
  deviceClient_ = makeClient(SignalingRole::client);
  const auto answer = payload(SignalingRole::host, 2);
  // Pings every 0.2 s while the host waits: each must be answered by a pong.
  auto listened = listen(hostClient_, answeringWith(answer), 10, 0.2);
  // The relay forwards to the connections present at that moment, so the host must be in the room
  // before the offer is sent.
  ASSERT_TRUE(waitForLines("open ", 1));
  // At one ping per 0.2 s, 700 ms covers three.
  std::this_thread::sleep_for(700ms);  // a few pings while the host waits
  const auto offer = payload(SignalingRole::client, 1);
  auto exchanged = exchange(deviceClient_, offer);

  const auto gotAnswer = waitFor(exchanged, 10s);
  ASSERT_TRUE(gotAnswer);
  ASSERT_TRUE(*gotAnswer) << gotAnswer->error().message();
  // Not compared as a whole: answeringWith gave the sent answer a new timestamp. The offer goes
  // out unchanged, so it is compared in full below.
  EXPECT_EQ((*gotAnswer)->candidates, answer.candidates);
  EXPECT_EQ((*gotAnswer)->sessionNonce, answer.sessionNonce);
  const auto gotOffer = waitFor(listened, 10s);
  ASSERT_TRUE(gotOffer);
  ASSERT_TRUE(*gotOffer) << gotOffer->error().message();
  EXPECT_EQ(**gotOffer, offer);
  EXPECT_TRUE(waitForCloses("1000", 2));
  EXPECT_EQ(count("close"), 2);
  // Each connection presented its role, bucket and proof.
  const auto lines = logLines();
  const auto opens = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("open /v2/signal/" + room_ + "?role=", 0) == 0 &&
           l.find("&bucket=") != std::string::npos && l.find("&proof=") != std::string::npos;
  });
  EXPECT_EQ(opens, 2);
}

TEST_F(SignalingRelayInterop, EchoesAndUnusableFramesCountAgainstTheLimit) {
  startRelay("echo");
  // The stale entry, at now - 91, lies one second past the 90 s for which a sealed payload stays
  // usable.
  const auto now = SignalingClient::systemWallClock();
  // Things a relay or a stranger may put into the room; each is skipped.
  const std::vector<std::pair<std::string, bool>> junk = {
      {"not json", false},
      {R"({"v":1,"envelope":"AAAA"})", false},
      {sealedFrame(payload(SignalingRole::host, 9, now - 91)), false},  // stale
      {sealedFrame(payload(SignalingRole::client, 9)), false},          // the device's own role
      {*SignalingWireFrame::encode(Bytes(64, 1)), true},                // does not authenticate
      {std::string(2048, 'x'), false},                                  // the largest message, not a frame
      {std::string("\xff\xfe{}", 4), true},                             // binary, not UTF-8
  };

  // The list has seven entries, so 14 sends each one twice and 15 adds the first a third time.
  // Only one frame separates the two rounds, which pins the limit from both sides.
  for (const std::size_t junkCount : {14u, 15u}) {
    SCOPED_TRACE(junkCount);
    // The peer joins before the device, so it is there to receive the offer. Receiving it also
    // shows that the device is in the room and will be sent what follows.
    RawPeer peer(*this);
    deviceClient_ = makeClient(SignalingRole::client);
    auto exchanged = exchange(deviceClient_, payload(SignalingRole::client, 1));
    ASSERT_TRUE(peer.next());  // the device's offer, forwarded
    for (std::size_t i = 0; i < junkCount; ++i)
      peer.send(junk[i % junk.size()].first, junk[i % junk.size()].second);
    // With the offer's own echo, 15 skips leave room for the answer; 16 end the
    // call. The answer comes as a binary message holding the frame's text.
    peer.send(sealedFrame(payload(SignalingRole::host, 2)), true);
    const auto result = waitFor(exchanged, 10s);
    ASSERT_TRUE(result);
    if (junkCount == 14) {
      ASSERT_TRUE(*result) << result->error().message();
      EXPECT_EQ((*result)->sessionNonce, Bytes(16, 2));
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error(), SignalingError::malformedEnvelope());
    }
  }
  EXPECT_TRUE(waitForCloses("1000", 1));
  EXPECT_TRUE(waitForCloses("1001", 1));
}

TEST_F(SignalingRelayInterop, OversizedMessageEndsTheCallWithoutBeingRead) {
  startRelay();
  RawPeer peer(*this);
  deviceClient_ = makeClient(SignalingRole::client);
  auto exchanged = exchange(deviceClient_, payload(SignalingRole::client, 1));
  ASSERT_TRUE(peer.next());
  // One byte over the 2048 that the test above sends as the largest message still let through and
  // skipped.
  peer.send(std::string(2049, 'x'));
  const auto result = waitFor(exchanged, 5s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), SignalingError::Kind::transport);
  // The connection refused the message as too big (1009) rather than buffering it.
  EXPECT_TRUE(waitForCloses("1009", 1));
}

TEST_F(SignalingRelayInterop, FailuresCloseWithGoingAway) {
  startRelay();
  // A handler that fails: listen fails with its error.
  hostClient_ = makeClient(SignalingRole::host);
  auto listened = listen(hostClient_, [](SignalingPayload, SignalingClient::Reply reply) {
    reply(Unexpected{SignalingError::authenticationFailed()});
  });
  ASSERT_TRUE(waitForLines("open ", 1));
  deviceClient_ = makeClient(SignalingRole::client);
  // A 1 s timeout, because the host's handler refuses the offer and no answer will come.
  auto exchanged = exchange(deviceClient_, payload(SignalingRole::client, 1), 1.0);
  const auto listenResult = waitFor(listened, 5s);
  ASSERT_TRUE(listenResult);
  ASSERT_FALSE(*listenResult);
  EXPECT_EQ(listenResult->error(), SignalingError::authenticationFailed());
  // The device waits in vain: its deadline passes.
  const auto exchangeResult = waitFor(exchanged, 5s);
  ASSERT_TRUE(exchangeResult);
  ASSERT_FALSE(*exchangeResult);
  EXPECT_EQ(exchangeResult->error(), SignalingError::timeout());
  EXPECT_TRUE(waitForCloses("1001", 2));

  // close() while listening ends the call; the client then stays closed.
  auto waiting = listen(hostClient_, answeringWith(payload(SignalingRole::host, 2)));
  // Third connection: the host, the device, and now the host again. A failed call leaves the
  // client usable, so hostClient_ can listen a second time; close() below ends that.
  ASSERT_TRUE(waitForLines("open ", 3));
  hostClient_->close();
  const auto closedResult = waitFor(waiting, 5s);
  ASSERT_TRUE(closedResult);
  EXPECT_FALSE(*closedResult);
  EXPECT_TRUE(waitForCloses("1001", 3));
  auto after = listen(hostClient_, answeringWith(payload(SignalingRole::host, 2)));
  const auto afterResult = waitFor(after, 5s);
  ASSERT_TRUE(afterResult);
  EXPECT_EQ(afterResult->error(), SignalingError::disconnected());
  // Still 3, so the call on the closed client did not add a connection that the relay had to see
  // closed.
  EXPECT_EQ(count("close"), 3);
}

TEST_F(SignalingRelayInterop, ListeningResumesAfterTheRelayRestarts) {
  startRelay();
  hostClient_ = makeClient(SignalingRole::host);
  auto listened = listen(hostClient_, answeringWith(payload(SignalingRole::host, 2)), 30);
  ASSERT_TRUE(waitForLines("open ", 1));
  const auto began = std::chrono::steady_clock::now();
  relay_->stop();  // the relay goes away
  const auto failed = waitFor(listened, 5s);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), SignalingError::Kind::transport);

  SignalingRetryBackoff backoff;
  const auto wait = backoff.afterFailure(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(wait.count(), 1.0);
  startRelay();
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  // A new client per attempt, as the host's loop does.
  hostClient_ = makeClient(SignalingRole::host);
  auto again = listen(hostClient_, answeringWith(payload(SignalingRole::host, 2)), 30);
  // The host's first connection is still in the log, so the new one is number 2. Waiting for it
  // keeps the offer from reaching an empty room.
  ASSERT_TRUE(waitForLines("open ", 2));
  deviceClient_ = makeClient(SignalingRole::client);
  auto exchanged = exchange(deviceClient_, payload(SignalingRole::client, 1));
  const auto answered = waitFor(exchanged, 10s);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(*answered);
  const auto offered = waitFor(again, 10s);
  ASSERT_TRUE(offered);
  EXPECT_TRUE(*offered);
}

TEST_F(SignalingRelayInterop, UntrustedCertificateIsRefused) {
  kestrune::test::TestCertificates other;
  // A second CA, unrelated to the one behind the relay's certificate. A client that trusts this
  // one instead must fail the handshake although the relay itself is unchanged.
  ASSERT_TRUE(other.make(relay_->directory(), "other"));
  startRelay();
  auto otherTrust = WebSocketConnection::makeClientTlsContext(other.caFile.string());
  deviceClient_ = makeClient(SignalingRole::client, otherTrust);
  auto exchanged = exchange(deviceClient_, payload(SignalingRole::client, 1));
  const auto result = waitFor(exchanged, 10s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), SignalingError::Kind::transport);
  // The SSL category shows that the handshake was refused; a plain network failure would carry an
  // error from another category.
  EXPECT_EQ(result->error().code().category(), boost::asio::error::get_ssl_category());
  // The relay never saw an upgrade.
  EXPECT_EQ(count("open"), 0);

  // The same relay with its own CA trusted, reached by name, is accepted.
  auto client = SignalingClient::make(io_.context(), tls_,
                                      {"https://localhost:" + std::to_string(port_), deviceSecret(), hostID,
                                       deviceID, SignalingRole::client, 10, false});
  ASSERT_TRUE(client);
  auto named = exchange(*client, payload(SignalingRole::client, 1), 1.0);
  const auto namedResult = waitFor(named, 5s);
  ASSERT_TRUE(namedResult);
  EXPECT_EQ(namedResult->error(), SignalingError::timeout());  // connected, but nobody answered
  EXPECT_EQ(count("open"), 1);
}

TEST_F(SignalingRelayInterop, ReplayedOfferIsAnsweredOnce) {
  startRelay();
  // One guard serves both host clients, as a guard made for each would not know the first offer
  // again.
  auto guard = std::make_shared<OfferReplayGuard>();
  RawPeer recorder(*this);
  hostClient_ = makeClient(SignalingRole::host);
  std::atomic<int> calls = 0;
  auto first = listen(hostClient_, answeringWith(payload(SignalingRole::host, 2), &calls), 10, 0, guard);
  ASSERT_TRUE(waitForLines("open ", 2));
  deviceClient_ = makeClient(SignalingRole::client);
  auto exchanged = exchange(deviceClient_, payload(SignalingRole::client, 1));
  const auto offerFrame = recorder.next();  // what the relay saw of the offer
  ASSERT_TRUE(offerFrame);
  // value_or turns a timeout into a failed result, so one check covers both an unfinished call and
  // a failed one.
  ASSERT_TRUE(waitFor(exchanged, 10s).value_or(Unexpected{SignalingError::timeout()}));
  ASSERT_TRUE(waitFor(first, 10s).value_or(Unexpected{SignalingError::timeout()}));
  EXPECT_EQ(calls, 1);
  (void)recorder.next(1s);  // the host's answer

  // The relay hands the same sealed offer to the next listening attempt: it
  // still opens (it is well within its 90 s), but it is not answered again.
  hostClient_ = makeClient(SignalingRole::host);
  auto second = listen(hostClient_, answeringWith(payload(SignalingRole::host, 3), &calls), 10, 0, guard);
  // Recorder, first host, first device, second host: ended connections stay in the count.
  ASSERT_TRUE(waitForLines("open ", 4));
  recorder.send(*offerFrame);
  // Nothing signals that an offer was ignored, so give the host half a second in which a wrong
  // answer would raise calls.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls, 1);
  // A fresh offer from the device is answered as usual.
  deviceClient_ = makeClient(SignalingRole::client);
  // Seed 4 gives this offer a nonce of its own, which the check below uses to show that the listen
  // ended with this offer and not with the replayed one, whose nonce bytes are 1.
  auto fresh = exchange(deviceClient_, payload(SignalingRole::client, 4));
  const auto secondOffer = waitFor(second, 10s);
  ASSERT_TRUE(secondOffer);
  ASSERT_TRUE(*secondOffer);
  EXPECT_EQ((*secondOffer)->sessionNonce, Bytes(16, 4));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(waitFor(fresh, 10s).value_or(Unexpected{SignalingError::timeout()}));
}
