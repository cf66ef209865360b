// The relay's wire format from both ends: the room URL, the host's frames and
// their limits, and what a device makes of each text the relay forwards.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "core/presence/PresenceSubscriberClient.hpp"
#include "core/presence/PresenceWireFrame.hpp"
#include "tests/unit/core/presence/PresenceTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

namespace {

// 64 lowercase hex digits, so it passes as a room ID without being derived from a secret.
const std::string room = std::string(64, 'e');

TEST(PresenceWireFrame, RoomURLs) {
  struct Case {
    std::string base;
    bool loopbackAllowed;
    std::optional<std::string> expected;  // nothing: invalidURL
  };
  const std::vector<Case> cases = {
      {"https://relay.example/base/", false, "wss://relay.example/base/v2/presence/" + room},
      {"https://relay.example//base", false, "wss://relay.example/base/v2/presence/" + room},
      {"https://relay.example", false, "wss://relay.example/v2/presence/" + room},
      {"https://relay.example/", false, "wss://relay.example/v2/presence/" + room},
      {"wss://relay.example:8443/a/b/", false, "wss://relay.example:8443/a/b/v2/presence/" + room},
      {"https://relay.example/base?old=1", false, std::nullopt},
      {"http://127.0.0.1:8080/", true, "ws://127.0.0.1:8080/v2/presence/" + room},
      {"http://127.0.0.1:8080/", false, std::nullopt},
      {"http://relay.example/", true, std::nullopt},
      {"ftp://relay.example/", false, std::nullopt},
      {"relay.example", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = PresenceWireFrame::presenceWebSocketURL(c.base, room, {}, c.loopbackAllowed);
    if (!c.expected) {
      // Ends the test on an unexpected URL, since error() may be read only after a refusal.
      ASSERT_FALSE(url) << c.base;
      EXPECT_EQ(url.error(), PresenceError::invalidURL()) << c.base;
      continue;
    }
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(std::string(url->buffer()), *c.expected) << c.base;
  }

  // The query items in the order given, escaped; an unusable room is refused.
  const auto host = PresenceWireFrame::presenceWebSocketURL("https://relay.example/base", room,
                                                            {{"role", "host"}, {"token", "a b&c"}}, false);
  ASSERT_TRUE(host);
  // The space becomes %20 and the ampersand %26. Left as it is, the ampersand would cut the token
  // short and begin another item.
  EXPECT_EQ(std::string(host->encoded_query()), "role=host&token=a%20b%26c");
  // One digit too few, the wrong case, and a letter that is not hex.
  for (const auto& bad : {std::string(63, 'e'), std::string(64, 'E'), std::string(64, 'g')}) {
    const auto refused = PresenceWireFrame::presenceWebSocketURL("https://relay.example/", bad, {}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PresenceError::invalidRoomID());
  }
}

TEST(PresenceWireFrame, HostFramesAndTheirLimits) {
  std::vector<PresenceDeviceRegistration> registrations;
  // Nine distinct valid registrations. The first eight are the largest list accepted; all nine are
  // one too many.
  for (int i = 1; i <= 9; ++i)
    registrations.push_back({PresenceRoom::deviceTag(presenceDeviceID(i)), std::string(64, 'a')});

  const auto eight =
      PresenceWireFrame::makeSyncDevicesText({registrations.begin(), registrations.begin() + 8});
  ASSERT_TRUE(eight);
  const auto json = nlohmann::json::parse(*eight);
  EXPECT_EQ(json["v"], 2);
  EXPECT_EQ(json["type"], "sync_devices");
  EXPECT_EQ(json["devices"].size(), 8u);
  EXPECT_EQ(json["devices"][0]["tag"], registrations[0].tag);
  // An empty list makes a valid frame and is no error.
  EXPECT_TRUE(PresenceWireFrame::makeSyncDevicesText({}));
  EXPECT_EQ(PresenceWireFrame::makeSyncDevicesText(registrations).error(), PresenceError::oversizedPayload());
  // Both entries are valid by themselves; the repeated tag is what gets refused.
  EXPECT_EQ(PresenceWireFrame::makeSyncDevicesText({registrations[0], registrations[0]}).error(),
            PresenceError::malformedEnvelope());
  EXPECT_EQ(PresenceWireFrame::makeSyncDevicesText({{"short", std::string(64, 'a')}}).error(),
            PresenceError::malformedEnvelope());

  // Takes the size before encoding, because the limits below count decoded bytes: 28 at least and
  // maxPayloadBytes at most.
  const auto envelope = [](std::size_t bytes) { return base64Encode(Bytes(bytes, 0x5A)); };
  // The largest 64-bit unsigned value, 2^64 - 1. On the way through a double it would round to
  // 18446744073709551616, so it has to be written as an integer.
  const auto publish = PresenceWireFrame::makePublishText(envelope(28), 18'446'744'073'709'551'615u, true);
  ASSERT_TRUE(publish);
  // The keys are expected in this order. A default nlohmann::json object sorts its keys and would
  // put envelope first, so the text cannot come from a plain dump of one.
  EXPECT_EQ(*publish,
            R"({"v":2,"type":"publish","revision":18446744073709551615,"hostOnline":true,"envelope":")" +
                envelope(28) + R"("})");
  EXPECT_TRUE(PresenceWireFrame::makePublishText(envelope(PresenceEnvelope::maxPayloadBytes), 1, false));
  EXPECT_EQ(
      PresenceWireFrame::makePublishText(envelope(PresenceEnvelope::maxPayloadBytes + 1), 1, false).error(),
      PresenceError::oversizedPayload());
  EXPECT_EQ(PresenceWireFrame::makePublishText(envelope(27), 1, false).error(),
            PresenceError::malformedEnvelope());
  EXPECT_EQ(PresenceWireFrame::makePublishText("not base64!", 1, false).error(),
            PresenceError::malformedEnvelope());
}

// One device's view of a room with a sealed record in it.
struct Subscriber {
  std::string roomID = *PresenceRoom::roomID(presenceSecret(1));
  // Records are sealed for me unless a test says otherwise, and parse() reads as me. The other
  // recipient serves to make a record this device cannot open.
  PresenceEnvelope::Recipient me{presenceDeviceID(1), presenceSecret(21)};
  PresenceEnvelope::Recipient other{presenceDeviceID(2), presenceSecret(22)};
  PresenceSnapshot snapshot = sampleSnapshot();
  double now = snapshot.updatedAt + 10;

  // An empty list means sealed for me, and an empty room means the subscriber's own. A record
  // without any recipient can therefore not be made here.
  std::string envelope(std::uint64_t revision, std::vector<PresenceEnvelope::Recipient> to = {},
                       std::string_view inRoom = {}) const {
    if (to.empty()) to = {me};
    return base64Encode(*PresenceEnvelope::seal(snapshot, revision, presenceSecret(9), to,
                                                inRoom.empty() ? std::string_view(roomID) : inRoom));
  }
  // A time of 0 stands for now, ten seconds after the record, so that most callers need not give
  // one.
  std::optional<PresenceClientEvent> parse(const std::string& text, double at = 0) const {
    return PresenceSubscriberClient::parseServerFrame(text, me.credentialID, me.secret, roomID,
                                                      at ? at : now);
  }
};

std::string frame(nlohmann::json json) {
  return json.dump();
}

TEST(PresenceSubscriberClient, ServerFrames) {
  const Subscriber s;
  // Starts from a good frame and applies the changes in extra: a null removes the key, another
  // value replaces it. Thus {"revision", nullptr} is a frame without a revision, not one with a
  // null in it.
  const auto snapshotFrame = [&](nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json json = {{"v", 2},
                           {"type", "snapshot"},
                           {"revision", 5},
                           {"hostOnline", true},
                           {"envelope", s.envelope(5)},
                           {"lastSeenMs", 1'700'000'000'000}};
    for (auto& [key, value] : extra.items()) {
      if (value.is_null())
        json.erase(key);
      else
        json[key] = value;
    }
    return frame(json);
  };

  const auto good = s.parse(snapshotFrame());
  ASSERT_TRUE(good);
  const auto& seen = std::get<PresenceClientEvent::Snapshot>(good->value);
  EXPECT_EQ(seen.revision, 5u);
  EXPECT_EQ(seen.snapshot, s.snapshot);
  EXPECT_TRUE(seen.hostOnline);
  // Milliseconds on the wire become seconds in the event: 1,700,000,000,000 / 1000.
  EXPECT_EQ(seen.lastSeenAt, std::optional<double>(1'700'000'000));

  // lastSeenMs absent or negative: the snapshot comes without it.
  for (const auto& lastSeen : {nlohmann::json(nullptr), nlohmann::json(-1)}) {
    const auto event = s.parse(snapshotFrame({{"lastSeenMs", lastSeen}}));
    ASSERT_TRUE(event) << lastSeen;
    EXPECT_FALSE(std::get<PresenceClientEvent::Snapshot>(event->value).lastSeenAt);
  }

  struct Dropped {
    const char* what;
    std::string text;
    double at = 0;
  };
  // Each of these gives no event at all, and no error either. The revision stands both in the
  // frame and in the sealed record, so 6 outside with 5 inside is dropped. A snapshot may come
  // without lastSeenMs, but host_offline may not. The last length, 8, counts the NUL and the seven
  // characters after it.
  const std::vector<Dropped> dropped = {
      {"empty", ""},
      {"not JSON", "{"},
      {"not an object", "[2]"},
      {"version 1", snapshotFrame({{"v", 1}})},
      {"unknown type", snapshotFrame({{"type", "hello"}})},
      {"no revision", snapshotFrame({{"revision", nullptr}})},
      {"no hostOnline", snapshotFrame({{"hostOnline", nullptr}})},
      {"no envelope", snapshotFrame({{"envelope", nullptr}})},
      {"revision as text", snapshotFrame({{"revision", "5"}})},
      {"negative revision", snapshotFrame({{"revision", -5}})},
      {"hostOnline as number", snapshotFrame({{"hostOnline", 1}})},
      {"revision disagrees with the record", snapshotFrame({{"revision", 6}})},
      {"envelope not base64", snapshotFrame({{"envelope", "%%%"}})},
      {"envelope past its limit", snapshotFrame({{"envelope", base64Encode(Bytes(28'673, 1))}})},
      {"sealed for another device", snapshotFrame({{"envelope", s.envelope(5, {s.other})}})},
      {"sealed for another room", snapshotFrame({{"envelope", s.envelope(5, {}, std::string(64, 'b'))}})},
      {"record older than a day", snapshotFrame(), s.snapshot.updatedAt + 86'401},
      {"host_offline without lastSeenMs", frame({{"v", 2}, {"type", "host_offline"}})},
      {"host_offline with a negative lastSeenMs",
       frame({{"v", 2}, {"type", "host_offline"}, {"lastSeenMs", -1}})},
      {"host_offline with lastSeenMs as text",
       frame({{"v", 2}, {"type", "host_offline"}, {"lastSeenMs", "1700000000000"}})},
      {"a frame followed by a NUL and more", snapshotFrame() + std::string("\0{\"v\":3}", 8)},
  };
  // Rows without a time pass 0, which parse() turns into now. Only the row about an old record
  // sets one, a day and a second after it was written.
  for (const auto& d : dropped) EXPECT_FALSE(s.parse(d.text, d.at)) << d.what;

  const auto offline =
      s.parse(frame({{"v", 2}, {"type", "host_offline"}, {"lastSeenMs", 1'700'000'000'000}}));
  ASSERT_TRUE(offline);
  EXPECT_EQ(std::get<PresenceClientEvent::HostOffline>(offline->value).lastSeenAt, 1'700'000'000);

  // The frame size bound: 40,960 bytes are read, one more is not.
  const auto padded = [&](std::size_t size) {
    auto text = frame({{"v", 2}, {"type", "host_offline"}, {"lastSeenMs", 1'000}});
    // The spaces go in after the opening brace, where JSON allows them, so the two frames differ
    // in size alone. The wanted size must not be below the text's own, or the unsigned subtraction
    // wraps round.
    text.insert(1, size - text.size(), ' ');
    return text;
  };
  EXPECT_TRUE(s.parse(padded(PresenceWireFrame::maxFrameBytes)));
  EXPECT_FALSE(s.parse(padded(PresenceWireFrame::maxFrameBytes + 1)));
}

TEST(PresenceSubscriberClient, ConstructionRefusals) {
  boost::asio::io_context io;
  // The context is never run in this test, so a successful make is judged without a connection
  // being opened on it.
  const auto make = [&](std::string url, Bytes presence, Bytes device, bool loopback = false) {
    return PresenceSubscriberClient::make(io, nullptr, std::move(url), presence, presenceDeviceID(1), device,
                                          loopback);
  };
  const auto made = make("https://relay.example/base", presenceSecret(1), presenceSecret(21));
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->roomID(), *PresenceRoom::roomID(presenceSecret(1)));
  EXPECT_EQ((*made)->deviceTag(), PresenceRoom::deviceTag(presenceDeviceID(1)));
  EXPECT_EQ(make("http://relay.example/", presenceSecret(1), presenceSecret(21)).error(),
            PresenceError::invalidURL());
  // The same URL as in the accepted case below; only the loopback flag differs.
  EXPECT_EQ(make("http://127.0.0.1:9/", presenceSecret(1), presenceSecret(21)).error(),
            PresenceError::invalidURL());
  EXPECT_TRUE(make("http://127.0.0.1:9/", presenceSecret(1), presenceSecret(21), true));
  // The presence secret is a byte short here and the device secret a byte too long below. Both
  // must have exactly 32 bytes.
  EXPECT_EQ(make("https://relay.example/", Bytes(31, 1), presenceSecret(21)).error(),
            PresenceError::invalidSecret());
  EXPECT_EQ(make("https://relay.example/", presenceSecret(1), Bytes(33, 1)).error(),
            PresenceError::invalidSecret());
}

// A loopback relay that lets the device in and ends the connection with `code`.
void acceptAndClose(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t code) {
  // Waits until the client connects, so this function needs a thread of its own.
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket(acceptor.accept());
  socket.accept();
  boost::system::error_code ignored;
  socket.close(boost::beast::websocket::close_reason(code), ignored);
  boost::beast::flat_buffer buffer;
  socket.read(buffer, ignored);
}

TEST(PresenceSubscriberClient, TheEndOfAConnectionIsOneEvent) {
  struct Case {
    std::uint16_t code;
    PresenceClientEvent expected;
  };
  // Only 4003 becomes Revoked. The other codes, even the normal 1000, become Disconnected with the
  // number in the reason.
  const std::vector<Case> cases = {
      {4003, {PresenceClientEvent::Revoked{}}},
      {4001, {PresenceClientEvent::Disconnected{"closed-4001"}}},
      {1000, {PresenceClientEvent::Disconnected{"closed-1000"}}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    // Listens before the client exists, so the connection is not refused even if the relay's
    // thread has yet to reach accept.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    // Runs beside the test because the relay blocks while this thread drives the client. It refers
    // to acceptor and c, so the loop must not go round before relay.wait() has returned.
    auto relay = std::async(std::launch::async, [&] { acceptAndClose(acceptor, c.code); });
    auto client =
        *PresenceSubscriberClient::make(io, nullptr, "http://127.0.0.1:" + std::to_string(port) + "/",
                                        presenceSecret(1), presenceDeviceID(1), presenceSecret(21), true);
    std::vector<PresenceClientEvent> events;
    // Keeps what arrives in a list instead of just the last event, so that a second one would be
    // counted.
    client->events([&](PresenceClientEvent event) { events.push_back(std::move(event)); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events.empty() && std::chrono::steady_clock::now() < until)
      io.run_one_for(std::chrono::milliseconds(50));
    // Closing a connection that has already ended must add no event. The 100 ms that follow give
    // one the chance to appear before the count is checked.
    client->close();
    io.run_for(std::chrono::milliseconds(100));
    relay.wait();
    ASSERT_EQ(events.size(), 1u) << c.code;
    EXPECT_EQ(events[0], c.expected) << c.code;
  }
}

}  // namespace
