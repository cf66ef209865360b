// A registered device's whole login, end to end on loopback: the host model
// on its real TLS listener, the device built from ConnectCore's own client
// channel with the device's pre-shared key.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/Authentication.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/channel/SecureChannelListener.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FreePort.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = core::MessageKind;

// Reports one fixed Korean source, so the host has a known state to send at login. It drops the
// change handler, so no later report can upset the message counts the tests rely on.
class KoreanInputSource final : public InputSourceControlling {
 public:
  std::optional<InputSourceSnapshot> current() override {
    return InputSourceSnapshot{"org.freedesktop.ibus.hangul", true};
  }
  std::optional<InputSourceSnapshot> toggle() override { return std::nullopt; }
  void startObserving() override {}
  void stopObserving() override {}
  void setOnChange(ChangeHandler) override {}
};

// One device's end: its channel and everything it received.
struct Device {
  std::shared_ptr<core::SecureChannel> channel;
  test::ChannelRecorder recorder;

  // Returns a copy of the earliest message of the kind, or nothing if none has come.
  std::optional<core::Message> first(Kind kind) const {
    for (const auto& message : recorder.messages) {
      if (message.kind == kind) return message;
    }
    return std::nullopt;
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& message : recorder.messages) out.push_back(message.kind);
    return out;
  }
  bool closed() const { return recorder.closeCount > 0; }
  // The login answer to this channel's challenge, over this channel's binding.
  core::Message authenticate(const core::TrustedDevice& as, std::vector<std::string> capabilities) const {
    // The challenge and the channel's binding are both dereferenced here, so call this on a device
    // that challenged() has returned and that is still open.
    core::Message message(Kind::authenticate);
    const auto challenge = first(Kind::challenge);
    message.credentialID = as.id;
    message.proof = core::Authentication::makeProof(
        as.secret, core::Authentication::digest(*challenge->challenge, *channel->binding()), as.id);
    message.capabilities = std::move(capabilities);
    message.name = as.name;
    message.deviceModelIdentifier = "iPad14,5";
    return message;
  }
};

struct HostSessionEndToEnd : ::testing::Test {
  test::ManualMainQueue queue;
  core::IoRuntime runtime{2};
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::uint16_t port = test::freePort();
  core::TrustedDevice ipad = test::testDevice(1, "Mina의 iPad");
  core::TrustedDevice phone = test::testDevice(2, "Jun's iPhone");
  std::shared_ptr<HostModel> model;
  // Held by pointer so that the references connect() hands out stay valid when the vector grows.
  std::vector<std::unique_ptr<Device>> devices;

  // With all of these offered, a login brings five messages. With "session-v2" alone it brings
  // two.
  const std::vector<std::string> everything{"session-v2",  "adaptive-video-v1",  "host-info-v1",
                                            "ime-sync-v1", "wallpaper-thumb-v1", "curtain-v1"};

  void SetUp() override {
    // Both devices are in the store before the model is made on it, so both count as registered.
    core::LocalVault(*secrets).save(std::vector{ipad, phone}, HostStore::devicesAccount);
    auto parameters = rig.parameters(HostStore::live(secrets), true, true);
    parameters.port = port;
    parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
    parameters.systemFacts = std::make_shared<PosixSystemFacts>();
    // The rig's fakes remain for what is not replaced here. The listener, the system facts and the
    // store format are the real ones.
    parameters.inputSourceController = std::make_shared<KoreanInputSource>();
    parameters.customWallpaperProvider = [] {
      // FF D8 FF E0 00 10: a JPEG's first bytes are all the check looks at.
      return std::optional<WallpaperThumbnail>(WallpaperThumbnail{
          "fc16d7dcee9cae83ef3923222a81ccd8fe96c9d25fdb7f504d66f1011e0cd870", "/9j/4AAQ", 6, false});
    };
    rig.permissions->screen = true;
    rig.permissions->control = true;
    // The display list is set before the model is made; the ready message is expected to carry
    // this one display.
    rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0}};
    model = HostModel::make(queue, std::move(parameters));
    ASSERT_TRUE(pumpUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }));
  }

  void TearDown() override {
    // The devices hang up first, while the model and the queue can still deal with it.
    for (auto& device : devices) {
      if (device->channel) device->channel->close();
    }
    // The condition never holds, so this simply runs the queue for 20 ms and lets the closes reach
    // the host.
    pumpUntil([] { return false; }, std::chrono::milliseconds(20));
    model.reset();
    // Tasks queued before the model went are run now, while the recorders they may call still
    // exist.
    queue.runPending();
    devices.clear();
    runtime.shutdown();
  }

  // Runs the main queue in real time; the manual clock moves only by what the
  // test asks, so the heartbeat and deadlines stay out of the way.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test::pumpUntil(queue, condition, limit);
  }

  // The recorder is attached before start(), so it sees the channel's first message. The device
  // belongs to the fixture, and the returned reference is good until TearDown.
  Device& connect(const core::TrustedDevice& as) {
    devices.push_back(std::make_unique<Device>());
    auto& device = *devices.back();
    device.channel = core::SecureChannel::connect(queue, runtime, "127.0.0.1", port, as.id, as.secret,
                                                  std::chrono::seconds(10));
    device.recorder.attach(device.channel);
    device.channel->start();
    return device;
  }

  // A close ends the wait too, so a refused connection does not use up the ten seconds. Callers
  // that need an open channel have to check for it.
  Device& challenged(const core::TrustedDevice& as) {
    auto& device = connect(as);
    EXPECT_TRUE(pumpUntil([&] { return device.first(Kind::challenge) || device.closed(); }));
    return device;
  }

  // The expected number counts everything received so far, the challenge included: 2 stands for
  // the challenge and one answer. A close ends the wait early, so this also serves logins that are
  // turned down.
  Device& loggedIn(const core::TrustedDevice& as, std::vector<std::string> capabilities,
                   std::size_t expected) {
    auto& device = challenged(as);
    device.channel->sendMessage(device.authenticate(as, std::move(capabilities)));
    EXPECT_TRUE(pumpUntil([&] { return device.recorder.messages.size() >= expected || device.closed(); }));
    return device;
  }
};

TEST_F(HostSessionEndToEnd, RegisteredDeviceLogsInAndGetsItsSession) {
  auto& device = loggedIn(ipad, everything, 5);
  ASSERT_FALSE(device.closed());
  // The whole list is compared, so the order is checked along with the kinds, and an extra message
  // among them fails.
  ASSERT_EQ(device.kinds(), (std::vector<Kind>{Kind::challenge, Kind::ready, Kind::macInfo,
                                               Kind::inputSourceState, Kind::wallpaperThumbnail}));
  EXPECT_EQ(device.recorder.messages[0].challenge->size(), 32u);
  const auto& ready = device.recorder.messages[1];
  ASSERT_TRUE(ready.displays);
  ASSERT_EQ(ready.displays->size(), 1u);
  EXPECT_EQ((*ready.displays)[0].width, 1920);
  EXPECT_EQ(ready.canControl, true);
  EXPECT_EQ(ready.inputEpoch, test::inside(*model).inputEpoch());
  EXPECT_EQ(ready.hostID, test::inside(*model).hostID());
  // The list is not an echo of the offer: "host-info-v1" is left out, and the order differs from
  // the device's. What that capability brings is the macInfo message checked below.
  EXPECT_EQ(ready.capabilities, (std::vector<std::string>{"session-v2", "adaptive-video-v1", "ime-sync-v1",
                                                          "curtain-v1", "wallpaper-thumb-v1"}));
  EXPECT_EQ(ready.clipboardAllowed, true);
  EXPECT_EQ(ready.audioAllowed, false);
  // Nothing in this test calls setAllowCurtain, so the curtain is refused although the device
  // offers "curtain-v1".
  EXPECT_EQ(ready.curtainAllowed, false);
  EXPECT_EQ(ready.curtainEnabled, false);

  const auto& mac = device.recorder.messages[2];
  ASSERT_TRUE(mac.macInfo);
  EXPECT_TRUE(mac.macInfo->isValid());
  EXPECT_EQ(mac.macInfo->deviceName, "Test Desk");
  EXPECT_EQ(mac.hostID, test::inside(*model).hostID());
  EXPECT_EQ(device.recorder.messages[3].inputSourceIsKorean, true);
  // Eight base64 characters make two groups of three bytes, which are the six bytes the provider
  // states.
  EXPECT_EQ(device.recorder.messages[4].wallpaperThumbnail->size(), 6u);

  EXPECT_EQ(model->status(), "Mina의 iPad 연결됨");
  EXPECT_EQ(model->activeRoute(), core::ConnectionRoute::local);

  core::Message ping(Kind::ping);
  // A quarter is exact in binary, so the value can be compared for equality after its trip to the
  // host and back.
  ping.timestamp = 812345.25;
  device.channel->sendMessage(ping);
  ASSERT_TRUE(pumpUntil([&] { return device.first(Kind::pong).has_value(); }));
  EXPECT_EQ(device.first(Kind::pong)->timestamp, std::optional<double>(812345.25));

  // The device leaving ends the session.
  device.channel->close();
  // The host learns of the close through the network, so the end of the session has to be awaited.
  ASSERT_TRUE(pumpUntil([&] { return !model->hasActiveSession(); }));
  EXPECT_EQ(model->status(), "연결 대기 중");
}

TEST_F(HostSessionEndToEnd, RefusedLoginsEndInAClosedChannel) {
  // Each case starts from a login that would succeed and changes one thing, so that change is what
  // the refusal answers.
  struct Case {
    const char* what;
    std::function<void(core::Message&)> spoil;
  };
  // The first case flips a single bit in byte 31 of the proof. The other two leave the proof alone
  // and send too many capabilities or one that is too long.
  const std::vector<Case> cases = {
      {"wrong proof", [](core::Message& m) { (*m.proof)[31] ^= 0x80; }},
      {"33 capabilities",
       [](core::Message& m) { m.capabilities = std::vector<std::string>(33, "session-v2"); }},
      {"65-byte capability", [](core::Message& m) { m.capabilities->push_back(std::string(65, 'c')); }},
  };
  for (const auto& c : cases) {
    auto& device = challenged(ipad);
    auto message = device.authenticate(ipad, everything);
    c.spoil(message);
    device.channel->sendMessage(message);
    ASSERT_TRUE(pumpUntil([&] { return device.closed(); })) << c.what;
    // These logins get no rejected message, unlike a device that comes while another holds the
    // session: the channel just closes.
    EXPECT_EQ(device.kinds(), std::vector<Kind>{Kind::challenge}) << c.what;
    EXPECT_FALSE(model->hasActiveSession()) << c.what;
    // The next case connects from the same address, so the old peer has to leave the table first.
    ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); })) << c.what;
  }
}

// The proof is valid for the first connection but is never sent there. The refusal on the second
// one therefore cannot come from its having been used before.
TEST_F(HostSessionEndToEnd, AProofSeenOnOneConnectionOpensNoOther) {
  auto& original = challenged(ipad);
  const auto proof = original.authenticate(ipad, everything);
  original.channel->close();
  ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));

  auto& replay = challenged(ipad);
  // This connection has its own challenge and its own binding, and the digest in the old proof
  // matches neither.
  replay.channel->sendMessage(proof);
  ASSERT_TRUE(pumpUntil([&] { return replay.closed(); }));
  EXPECT_FALSE(model->hasActiveSession());
}

TEST_F(HostSessionEndToEnd, ASecondDeviceIsToldTheComputerIsBusy) {
  // With just "session-v2" offered, the host sends no further messages after ready, so two
  // complete the login.
  auto& holder = loggedIn(ipad, {"session-v2"}, 2);
  ASSERT_TRUE(model->hasActiveSession());
  auto& second = loggedIn(phone, {"session-v2"}, 2);
  // The rejected message arrives before the close, so the device can show the reason it carries.
  ASSERT_TRUE(pumpUntil([&] { return second.closed(); }));
  ASSERT_EQ(second.kinds(), (std::vector<Kind>{Kind::challenge, Kind::rejected}));
  EXPECT_EQ(second.recorder.messages[1].text, std::optional<std::string>("다른 기기에서 사용 중입니다."));
  EXPECT_FALSE(holder.closed());
  EXPECT_EQ(model->activeName(), std::optional<std::string>("Mina의 iPad"));
}

TEST_F(HostSessionEndToEnd, APeerThatNeverLogsInIsGoneAtTenSeconds) {
  auto& device = challenged(ipad);
  ASSERT_EQ(test::inside(*model).peers().size(), 1u);
  // The manual clock stands at 9.9 seconds here, just short of the limit. The further 0.1 below
  // brings it to ten, and the peer is gone.
  queue.advanceSeconds(9.9);
  queue.runPending();
  EXPECT_EQ(test::inside(*model).peers().size(), 1u);
  queue.advanceSeconds(0.1);
  EXPECT_TRUE(test::inside(*model).peers().empty());
  // The host drops the peer by its own clock, but the device hears of it over the network, so this
  // wait runs in real time.
  ASSERT_TRUE(pumpUntil([&] { return device.closed(); }));
}

// Raw TCP connections from chosen loopback addresses: admission happens when
// the host accepts, before any TLS, so these count as peers at once.
struct RawPeer {
  asio::io_context io;
  tcp::socket socket{io};
  RawPeer(const std::string& from, std::uint16_t port) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
};

TEST_F(HostSessionEndToEnd, TableLimitsRefuseWithoutUsingUpAdmissions) {
  std::vector<std::unique_ptr<RawPeer>> raw;
  auto open = [&](const std::string& from) {
    raw.push_back(std::make_unique<RawPeer>(from, port));
    // Connecting does not run the main queue, so this is still the count without the new peer.
    const auto before = test::inside(*model).peers().size();
    // Either admitted (one more peer) or refused; give the host time to decide.
    pumpUntil([&] { return test::inside(*model).peers().size() > before; }, std::chrono::milliseconds(300));
    return test::inside(*model).peers().size() > before;
  };
  // 127.0.0.9 twice; the third from it is refused.
  ASSERT_TRUE(open("127.0.0.9"));
  ASSERT_TRUE(open("127.0.0.9"));
  EXPECT_FALSE(open("127.0.0.9"));
  // The listener keeps a refused address at its door for a moment; what is
  // checked below is the model's own count, past that pause.
  const auto doorOpensAgain =
      std::chrono::steady_clock::now() + core::SecureChannelListener::refusedSourcePause;
  for (int host = 10; host < 16; ++host) ASSERT_TRUE(open("127.0.0." + std::to_string(host)));
  ASSERT_EQ(test::inside(*model).peers().size(), 8u);
  // A ninth: connections that never began their handshake hold no place in the
  // table of peers, so eight of them keep nobody out.
  EXPECT_TRUE(open("127.0.0.20"));

  // The refusal did not count: 127.0.0.9 still has four admissions this minute
  // after its first two. 127.0.0.20 used one and has five left.
  raw.clear();
  // Clearing the list closes the sockets, but the host has to notice. Waiting for an empty table
  // keeps the limit on connections at once out of the counts that follow.
  ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
  // One admission was used above, and five more make six. Each connection is gone before the next,
  // so just the allowance per minute can stop one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_TRUE(open("127.0.0.20")) << attempt;
    raw.clear();
    ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
  }
  // This would be the seventh in the same minute. The manual clock is not moved in this test, so
  // no earlier admission grows old.
  EXPECT_FALSE(open("127.0.0.20"));
  raw.clear();
  ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
  // The listener's pause runs in real time, so the thread really sleeps. The model's minute
  // follows the manual clock and does not pass meanwhile.
  std::this_thread::sleep_until(doorOpensAgain);
  // Two admissions plus these four make six. Had the refused third attempt been counted, the last
  // of the four would fail.
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_TRUE(open("127.0.0.9")) << attempt;
    raw.clear();
    ASSERT_TRUE(pumpUntil([&] { return test::inside(*model).peers().empty(); }));
  }
  // The allowance is now used up, so the seventh is refused.
  EXPECT_FALSE(open("127.0.0.9"));
}

}  // namespace
}  // namespace kestrune
