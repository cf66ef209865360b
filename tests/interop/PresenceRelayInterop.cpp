// The presence publisher and subscriber against a relay written with python3's
// websockets package, over TLS with a CA this test makes with openssl. The
// relay plays the presence service: it checks the room against the host's
// token, admits a device only with a registered token hash, keeps the latest
// record, forwards "snapshot" and "host_offline", and closes a device whose
// registration went away with 4003.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "core/base/Base64.hpp"
#include "core/base/Date.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/presence/PresenceLabels.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "core/presence/PresenceSubscriberClient.hpp"
#include "core/presence/PresenceWireFrame.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "host/reach/HostPresencePublisher.hpp"
#include "host/reach/PresenceHostClientTransport.hpp"
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/TestWebSocketRelay.hpp"

using namespace kestrune;
using namespace kestrune::core;
using kestrune::test::TestWebSocketRelay;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Takes one host and its devices through publish, refusal, removal and stop over real sockets. The
// script below runs as a separate relay process, and the fixture builds the publisher and
// subscribers that connect to it. The publisher works on the main queue, which moves only while
// the test thread runs it, as waitFor does. Subscribers deliver from their strands into an
// EventLog, on which the test thread blocks. What the relay saw is read back from its log file, so
// the line formats the script writes and the prefixes the test looks for must change together.
constexpr const char* relayScript = R"PY(
import asyncio, hashlib, http, json, ssl, sys, time
from urllib.parse import urlsplit, parse_qs
import websockets

host, port, cert, key, logPath, roomLabel = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
log = open(logPath, "a", buffering=1)
rooms = {}  # room -> {"devices": {tag: hash}, "clients": {tag: ws}, "latest": frame, "seen": ms}

def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()

def room_of(host_token):
    return sha(roomLabel + hashlib.sha256(host_token.encode()).hexdigest())

def parse(path):
    parts = urlsplit(path)
    # The host and the devices are given a base URL with one path segment of its own.
    prefix = "/presence-base/v2/presence/"
    if not parts.path.startswith(prefix):
        return None, {}
    query = {k: v[0] for k, v in parse_qs(parts.query).items()}
    return parts.path[len(prefix):], query

# websockets wants an HTTPStatus and a mapping of headers for an early answer.
def refuse(status):
    return (http.HTTPStatus(status), {}, b"")

async def check(path, headers):
    room, q = parse(path)
    if room is None or "token" not in q:
        return refuse(401)
    if q.get("role") == "host":
        if room_of(q["token"]) != room:
            log.write("refused host\n")
            return refuse(403)
    elif q.get("role") == "client":
        entry = rooms.get(room)
        if not entry or entry["devices"].get(q.get("device")) != sha(q["token"]):
            log.write("refused client\n")
            return refuse(403)
    else:
        return refuse(401)
    return None

def snapshot_frame(entry):
    latest = entry["latest"]
    return json.dumps({"v": 2, "type": "snapshot", "revision": latest["revision"],
                       "hostOnline": latest["hostOnline"], "lastSeenMs": entry["seen"],
                       "envelope": latest["envelope"]})

async def send_all(entry, text):
    for ws in list(entry["clients"].values()):
        try:
            await ws.send(text)
        except Exception:
            pass

async def handler(ws, path):
    room, q = parse(path)
    entry = rooms.setdefault(room, {"devices": {}, "clients": {}, "latest": None, "seen": 0})
    if q["role"] == "host":
        log.write("host open\n")
        try:
            async for message in ws:
                frame = json.loads(message)
                if frame.get("v") != 2:
                    continue
                if frame["type"] == "sync_devices":
                    entry["devices"] = {d["tag"]: d["tokenHash"] for d in frame["devices"]}
                    log.write("sync %d\n" % len(entry["devices"]))
                    for tag, client in list(entry["clients"].items()):
                        if tag not in entry["devices"]:
                            await client.close(4003, "removed")
                elif frame["type"] == "publish":
                    entry["latest"] = frame
                    entry["seen"] = int(time.time() * 1000)
                    log.write("publish %d %s %s\n" % (frame["revision"], frame["hostOnline"], frame["envelope"]))
                    await send_all(entry, snapshot_frame(entry))
                    if not frame["hostOnline"]:
                        await send_all(entry, json.dumps({"v": 2, "type": "host_offline", "lastSeenMs": entry["seen"]}))
        except Exception:
            pass
        log.write("host close %s\n" % ws.close_code)
    else:
        tag = q["device"]
        entry["clients"][tag] = ws
        log.write("client open %s\n" % tag)
        try:
            if entry["latest"]:
                await ws.send(snapshot_frame(entry))
            async for message in ws:
                pass
        except Exception:
            pass
        if entry["clients"].get(tag) is ws:
            del entry["clients"][tag]
        log.write("client close %s %s\n" % (tag, ws.close_code))

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    async with websockets.serve(handler, host, port, ssl=context, max_size=40960,
                                ping_interval=None, process_request=check):
        log.write("ready\n")
        await asyncio.Future()

asyncio.run(main())
)PY";

TrustedDevice device(int n) {
  TrustedDevice d;
  // The last UUID group needs twelve digits: ten A's plus n padded to two, so device(1) ends in
  // AAAAAAAAAA01. This holds for n from 0 to 99.
  d.id =
      *Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAA" + std::string(n < 10 ? "0" : "") + std::to_string(n));
  d.name = "기기";
  // The fill byte depends on n, 0x41 for device(1) and 0x42 for device(2), so the devices have
  // different secrets and token hashes.
  d.secret = Bytes(32, static_cast<std::uint8_t>(0x40 + n));
  return d;
}

// Events of one subscriber, handed over from its strand.
struct EventLog {
  // Guards events, which the subscriber's strand fills and the test thread drains.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PresenceClientEvent> events;

  // The handler holds a bare pointer to this log, so the log must outlive the delivery of events
  // to it.
  PresenceSubscriberClient::Handler handler() {
    return [this](PresenceClientEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      changed.notify_all();
    };
  }
  // Returns the oldest queued event of the wanted kind and drops whatever came before it. Calls
  // must therefore follow the order in which events are expected: asking for a later kind first
  // throws the earlier ones away.
  template <class Case>
  std::optional<Case> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // The deadline is fixed once, so a stream of unwanted events cannot stretch the wait beyond
    // the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!events.empty()) {
        auto event = std::move(events.front());
        events.pop_front();
        if (auto* wanted = std::get_if<Case>(&event.value)) return *wanted;
      }
      // The wait releases the mutex so that the handler can append. A spurious wakeup only leads
      // round the loop again, with the queue still empty.
      if (changed.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
  }
};

class PresenceRelayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = TestWebSocketRelay::prepareForTest("presence-relay", relayScript);
    // Leaves the publisher and the TLS context null. TearDown still works then, since resetting an
    // empty pointer does nothing.
    if (!relay_) return;
    dir_ = relay_->directory();
    port_ = relay_->port();
    tls_ = WebSocketConnection::makeClientTlsContext(relay_->caFile());
    // The label is the script's sixth argument. With it the relay recomputes the room from the
    // host's token, and it answers 403 if the room in the URL differs.
    ASSERT_TRUE(relay_->start({std::string(presenceRoomLabel)})) << relay_->failure();

    publisher_ = HostPresencePublisher::make(
        queue_,
        [this](const std::string& url, const Bytes& master, const Uuid& host,
               bool insecure) -> Expected<std::shared_ptr<PresenceHostTransporting>, PresenceError> {
          // Made on demand from the fixture's io context and TLS context, so both must exist for
          // as long as the publisher may connect. A failure to make the client goes back to the
          // publisher as its error.
          auto client = PresenceHostClient::make(io_.context(), tls_, url, master, host, insecure);
          if (!client) return Unexpected{client.error()};
          return std::shared_ptr<PresenceHostTransporting>(
              std::make_shared<PresenceHostClientTransport>(*client));
        },
        {[] { return Date::now().unixSeconds(); }, [] { return Date::now().unixSeconds(); }});
    publisher_->onStateChange = [this](const HostPresenceState& state) { state_ = state; };
  }

  // The publisher goes first, while the queue and the io context still work. The queue then runs
  // briefly for what was already posted, and the io threads stop last.
  void TearDown() override {
    publisher_.reset();
    queue_.runFor(100ms);
    relay_.reset();
    io_.shutdown();
  }

  // Runs the main queue until the condition holds.
  template <class Condition>
  bool waitFor(Condition condition, std::chrono::milliseconds limit) {
    // The condition is checked between short slices of the queue, on the test thread, so it can
    // read state_ without a lock.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      queue_.runFor(10ms);
    }
    // One last look, because the final slice may have made the condition true just as the time ran
    // out.
    return condition();
  }
  // Matches only at the start of a line and reads the whole log afresh on each call, so it can be
  // polled. The trailing space in a prefix such as "publish 1 " keeps it from matching "publish
  // 10".
  bool has(const std::string& prefix) const {
    std::istringstream in(test::readFile(dir_ / "relay.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // A later match replaces an earlier one; the result is empty if no line matches.
  std::string lastLine(const std::string& prefix) const {
    std::string found;
    std::istringstream in(test::readFile(dir_ / "relay.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) found = line;
    }
    return found;
  }

  // The path segment must agree with the prefix in the script's parse function; the relay answers
  // any other path with 401.
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/presence-base/"; }

  // Apart from updatedAt and the chosen state the fields are constant, so a test can build a
  // second snapshot and compare it with the one received. The 300 thumbnail bytes become 400
  // base64 characters.
  PresenceSnapshot snapshot(HostAvailabilityState state = HostAvailabilityState::online) const {
    PresenceSnapshot s;
    s.hostName = "작업실 리눅스";
    s.state = state;
    s.updatedAt = Date::now().unixSeconds();
    s.lanEndpoints = {{"192.168.1.20", 52781}, {"10.8.0.3", 52781}};
    s.externalEndpoint = ConnectionEndpoint{"203.0.113.9", 40000};
    s.displayCount = 2;
    s.wallpaperHash = std::string(64, 'c');
    s.wallpaperThumbnailBase64 = base64Encode(Bytes(300, 0x7F));
    return s;
  }

  // Passing a secret replaces the device's own while keeping its id, which gives a client that
  // names a registered device but cannot prove it.
  std::shared_ptr<PresenceSubscriberClient> subscribe(const TrustedDevice& d, EventLog& log,
                                                      std::optional<Bytes> secret = std::nullopt) {
    auto client = PresenceSubscriberClient::make(io_.context(), tls_, baseURL(), presenceSecret_, d.id,
                                                 secret ? *secret : d.secret.bytes(), false);
    EXPECT_TRUE(client);
    (*client)->events(log.handler());
    return *client;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<TestWebSocketRelay> relay_;
  // The io context and the queue are declared before publisher_, so they are destroyed after it.
  IoRuntime io_;
  AsioMainQueue queue_;
  std::shared_ptr<HostPresencePublisher> publisher_;
  HostPresenceState state_ = HostPresenceState::disabled();
  const Bytes master_ = Bytes(32, 0x33);
  const Uuid hostID_ = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  // Initialized from master_ and hostID_, so it must be declared after both. The publisher is
  // given the master and subscribers this derived secret, and both must arrive at the same room.
  const Bytes presenceSecret_ = *PresenceRoom::clientPresenceSecret(master_, hostID_);
};

}  // namespace

// The steps build on each other: the revisions 1, 2 and 3 expected below come from the update, the
// rotation and the stop, in that order.
TEST_F(PresenceRelayInterop, PublishSubscribeRemoveAndStop) {
  const auto one = device(1);
  const auto two = device(2);
  publisher_->update(baseURL(), master_, hostID_, {one, two}, snapshot(), false);
  // The two numbers are the revision and the count of devices: (1, 2) here, and (2, 1) once device
  // one is removed.
  ASSERT_TRUE(waitFor([&] { return state_ == HostPresenceState::connected(1, 2); }, 10s))
      << test::readFile(dir_ / "relay.log");
  // The host's sends are done once written; the relay may still be reading them.
  ASSERT_TRUE(waitFor([&] { return has("sync 2") && has("publish 1 "); }, 5s));

  // Both devices open the sealed record and see what the host said.
  EventLog firstLog, secondLog;
  // Subscribing is possible only now that the relay has logged the sync: before it, the room has
  // no token hashes and the upgrade would get 403.
  auto first = subscribe(one, firstLog);
  auto second = subscribe(two, secondLog);
  // The relay sends its latest record as soon as a client opens, so this arrives without another
  // publish.
  const auto seen = firstLog.next<PresenceClientEvent::Snapshot>();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->revision, 1u);
  EXPECT_TRUE(seen->hostOnline);
  EXPECT_TRUE(seen->lastSeenAt);
  EXPECT_EQ(seen->snapshot.hostName, "작업실 리눅스");
  EXPECT_EQ(seen->snapshot.lanEndpoints, snapshot().lanEndpoints);
  EXPECT_EQ(seen->snapshot.displayCount, 2);
  EXPECT_EQ(seen->snapshot.wallpaperHash, std::string(64, 'c'));
  ASSERT_TRUE(secondLog.next<PresenceClientEvent::Snapshot>());

  // A device with the wrong secret presents a token whose hash is not registered.
  EventLog strangerLog;
  // The refusal comes before the relay's handler runs, so this client does not displace device
  // one's connection, which is registered under the same tag.
  auto stranger = subscribe(one, strangerLog, Bytes(32, 0x99));
  const auto refused = strangerLog.next<PresenceClientEvent::Disconnected>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "unauthorized");

  // A host token for another room is refused by the relay before any frame.
  {
    // The room is the real one but the token derives from another master key, so the room the
    // relay computes from it does not match.
    auto url = PresenceWireFrame::presenceWebSocketURL(
        baseURL(), *PresenceRoom::roomID(presenceSecret_),
        {{"role", "host"}, {"token", *PresenceRoom::hostAccessToken(Bytes(32, 1), hostID_)}}, false);
    ASSERT_TRUE(url);
    auto raw = WebSocketConnection::make(boost::asio::make_strand(io_.context()), tls_);
    std::promise<boost::system::error_code> done;
    raw->connect(*url, {}, [&done](boost::system::error_code error) { done.set_value(error); });
    // Taking the future after connect is fine even if the callback has already run, since the
    // promise keeps the value.
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // An error_code converts to true when it holds an error: the connect has to fail, and the
    // status below shows that the relay's answer was the cause.
    EXPECT_TRUE(future.get());
    EXPECT_EQ(raw->upgradeStatus(), 403u);
  }

  // Device one is removed: the key rotates, the relay closes it with 4003,
  // and the newer record is sealed for device two only.
  publisher_->rotateKey(baseURL(), master_, hostID_, {two}, snapshot(), false);
  // The publisher works on the main queue, so the queue runs while the device waits.
  ASSERT_TRUE(waitFor([&] { return state_ == HostPresenceState::connected(2, 1); }, 10s));
  ASSERT_TRUE(firstLog.next<PresenceClientEvent::Revoked>());
  // Revision 1 was taken from this log earlier, so the next snapshot is the one published after
  // the rotation.
  const auto rotated = secondLog.next<PresenceClientEvent::Snapshot>();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->revision, 2u);
  // No wait is needed: the relay writes this line before it forwards the record, and device two
  // has already received it.
  const auto line = lastLine("publish 2 ");
  // The line reads "publish 2 True" and then the envelope. Base64 has no spaces, so everything
  // after the last space is the envelope.
  const auto envelope = line.substr(line.rfind(' ') + 1);
  const auto room = *PresenceRoom::roomID(presenceSecret_);
  // Tried with device one's genuine id and secret, so the failure shows that the new record holds
  // no key for it.
  EXPECT_EQ(PresenceEnvelope::open(*base64Decode(envelope), one.id, one.secret, room,
                                   Date::now().unixSeconds(), 86'400)
                .error(),
            PresenceError::noMatchingKey());

  // Stop: one final record, offline, and the connection closes.
  publisher_->stop(snapshot(HostAvailabilityState::offline));
  // Checked without running the queue, so stop has to report the new state before it returns.
  EXPECT_EQ(state_, HostPresenceState::disabled());
  const auto last = secondLog.next<PresenceClientEvent::Snapshot>();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->hostOnline);
  EXPECT_EQ(last->snapshot.state, HostAvailabilityState::offline);
  // The relay sends host_offline after the final snapshot. Asking for it first would have
  // discarded that snapshot.
  EXPECT_TRUE(secondLog.next<PresenceClientEvent::HostOffline>());
  EXPECT_TRUE(waitFor([&] { return has("host close"); }, 5s));
  // Python prints the JSON false as "False", so this matches the third record with the host
  // offline.
  EXPECT_TRUE(has("publish 3 False"));
  // The handlers point at the event logs on this stack frame, so the clients are closed while
  // those logs still exist.
  first->close();
  second->close();
  stranger->close();
}
