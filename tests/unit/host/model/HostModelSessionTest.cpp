// Admission, dispatch and login of the host model's peers, on the manual
// clock with channels the test drives.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/channel/Authentication.hpp"
#include "core/protocol/SessionFeatures.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/session/PeerSlots.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/TestDevice.hpp"

namespace kestrune {
namespace {

using Kind = core::MessageKind;
using State = NetworkListener::State;

// All test devices share one name and differ by tag. Tags 1 and 2 are the registered ones in the
// rig; 9 is used for a device the host does not know.
core::TrustedDevice device(std::uint8_t tag) {
  return test::testDevice(tag, "Mina's iPad");
}

// An input source that stays the same: it reports a Korean layout, switches to nothing and drops
// the change handler, so no change is ever announced. Login tests use it to see that the state is
// sent and that observing starts.
class FixedInputSources final : public InputSourceControlling {
 public:
  // Counts the calls, so a session that starts observing twice is noticed.
  int observing = 0;
  std::optional<InputSourceSnapshot> current() override {
    return InputSourceSnapshot{"com.apple.inputmethod.Korean.2SetKorean", true};
  }
  std::optional<InputSourceSnapshot> toggle() override { return std::nullopt; }
  void startObserving() override { ++observing; }
  void stopObserving() override {}
  void setOnChange(ChangeHandler) override {}
};

// The desktop picture: a tiny JPEG-looking payload with its hash.
WallpaperThumbnail thumbnail(bool fallback = false, bool upperCaseHash = false) {
  // Builds a picture the host accepts by default. Each argument spoils one property: the
  // placeholder flag, or the case of the hash's letters.
  WallpaperThumbnail t;
  t.base64 = "/9j/4AAQ";  // FF D8 FF E0 00 10
  t.hash = "fc16d7dcee9cae83ef3923222a81ccd8fe96c9d25fdb7f504d66f1011e0cd870";
  // Eight base64 characters without padding decode to 6 bytes, so the count agrees with the
  // payload.
  t.rawByteCount = 6;
  t.isFallback = fallback;
  // The value of the hash stays the same and just its spelling changes, so a refusal shows that
  // the format is checked strictly.
  if (upperCaseHash) std::transform(t.hash.begin(), t.hash.end(), t.hash.begin(), ::toupper);
  return t;
}

// A publisher whose device thumbnails arrive when the test says so.
struct HeldWallpaperPublisher final : WallpaperThumbnailPublishing {
  // One callback for each thumbnail asked for, in the order of asking. Entries stay in the list
  // after delivery, so index 1 is still the second request after index 0 was served.
  std::vector<std::function<void(std::optional<WallpaperThumbnail>)>> pending;
  void refreshThumbnail(const std::string&,
                        std::function<void(std::optional<WallpaperThumbnail>)> done) override {
    // Completes at once with the placeholder, so nothing but the device's thumbnail waits for the
    // test.
    done(thumbnail(true));
  }
  void currentThumbnail(std::function<void(std::optional<WallpaperThumbnail>)> done) override {
    pending.push_back(std::move(done));
  }
  WallpaperThumbnail fallbackThumbnail(const std::string&) override { return thumbnail(true); }
  // Moves the callback out before calling it, so each index is for one delivery. at() throws if
  // the model has not asked that often.
  void deliver(std::size_t index, std::optional<WallpaperThumbnail> picture) {
    auto done = std::move(pending.at(index));
    done(std::move(picture));
  }
};

// Holds a host model together with its fakes, without being a fixture itself, so a test can also
// create one and change it before launch(). Members are destroyed in reverse order, which lets the
// queue go after the model pointer.
struct SessionRig {
  test::ManualMainQueue queue;
  std::shared_ptr<HeldWallpaperPublisher> publisher;  // the custom provider when none
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<FixedInputSources> inputSources = std::make_shared<FixedInputSources>();
  std::optional<WallpaperThumbnail> wallpaper;
  std::shared_ptr<HostModel> model;
  // Both are stored before launch and thus registered. Their order here is also their order in the
  // model's device list.
  std::vector<core::TrustedDevice> devices{device(1), device(2)};
  std::shared_ptr<ScreenCapturing> capture;  // the rig's when none
  // This computer's IPv6 networks, as its interfaces would tell them.
  std::vector<std::string> ownNetworks;

  // The device list has to be in the store, and permissions and displays in the fakes, before
  // HostModel::make, since the model reads them as it comes up. The listener exists only after
  // that, so its ready report comes last.
  void launch() {
    core::LocalVault(*secrets).save(devices, HostStore::devicesAccount);
    auto p = rig.parameters(HostStore::live(secrets));
    if (capture) p.capture = capture;
    p.inputSourceController = inputSources;
    // Read through the rig at the time of each call, so a test can change the networks after
    // launch. The custom wallpaper provider works in the same way.
    p.localIPv6Networks = [this] { return ownNetworks; };
    if (publisher)
      p.wallpaperPublisher = publisher;
    else
      p.customWallpaperProvider = [this] { return wallpaper; };
    p.macInfo = [] {
      return std::optional<core::CachedMacInfo>(
          core::CachedMacInfo{"Test Desk", 16ull << 30, "Debian GNU/Linux 12.0.0", 512'000'000'000});
    };
    rig.permissions->screen = true;
    rig.permissions->control = true;
    // The first display is the one a session selects by default. The second has no refresh rate,
    // so the list also covers an unknown one.
    rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0},
                                {2, "Display 2", 2560, 1440, std::nullopt}};
    model = HostModel::make(queue, std::move(p));
    rig.listeners.last()->report(State::ready);
  }

  // Offers a channel to the most recent listener, as a network connection would come in. With
  // ready false it stays in its handshake, gets no challenge and counts towards the handshake
  // pool.
  std::shared_ptr<test::FakeChannel> connect(const std::string& host = "192.168.1.5", std::uint8_t tag = 1,
                                             bool ready = true) {
    auto channel = std::make_shared<test::FakeChannel>(tag);
    rig.listeners.last()->offer({channel, host});
    if (ready) channel->becomeReady();
    return channel;
  }

  // Builds a login that is right for this channel at this moment. The digest joins the channel's
  // last challenge with its binding, so the proof holds for no other channel and no later
  // challenge.
  static core::Message authenticate(const test::FakeChannel& channel, const core::TrustedDevice& as,
                                    std::optional<std::vector<std::string>> capabilities = std::nullopt) {
    core::Message message(Kind::authenticate);
    // Without a challenge or a binding, 32 filler bytes take their place, so a complete message
    // can also be made for the logins that have to fail.
    const auto challenge = channel.lastOf(Kind::challenge);
    const auto digest = core::Authentication::digest(challenge ? *challenge->challenge : core::Bytes(32, 0),
                                                     channel.channelBinding.value_or(core::Bytes(32, 0)));
    message.credentialID = as.id;
    message.proof = core::Authentication::makeProof(as.secret, digest, as.id);
    message.capabilities = std::move(capabilities);
    // The host keeps the name it has stored for the device. The login test compares the two, so
    // this value must not turn up there.
    message.name = "ignored";
    message.deviceModelIdentifier = "iPad13,4";
    return message;
  }

  // Logs the device in and lets the session start run.
  std::shared_ptr<test::FakeChannel> login(const core::TrustedDevice& as,
                                           std::vector<std::string> capabilities,
                                           const std::string& host = "192.168.1.5") {
    // The first byte of the device's id serves as the channel's tag, which gives different devices
    // different channels.
    auto channel = connect(host, as.id.bytes()[0]);
    channel->receive(authenticate(*channel, as, std::move(capabilities)));
    // The proof is checked while the message is received, but ready and the messages after it come
    // from a queued task. Without this step the channel would hold just the challenge.
    queue.runPending();
    return channel;
  }
};

struct SessionTest : ::testing::Test, SessionRig {
  void SetUp() override { launch(); }
};

// ---- Admission -------------------------------------------------------------

TEST(RouteClassification, LoopbackAndPrivateIPv4AreLocal) {
  const std::vector<std::pair<std::string, core::ConnectionRoute>> cases = {
      {"127.0.0.1", core::ConnectionRoute::local},
      {"::1", core::ConnectionRoute::local},
      {"::1%lo", core::ConnectionRoute::local},
      {"10.20.30.40", core::ConnectionRoute::local},
      {"172.16.0.1", core::ConnectionRoute::local},
      {"172.31.255.255", core::ConnectionRoute::local},
      {"192.168.0.9", core::ConnectionRoute::local},
      {"::ffff:192.168.1.4", core::ConnectionRoute::local},
      {"::FFFF:10.0.0.1", core::ConnectionRoute::local},
      {"172.15.0.1", core::ConnectionRoute::external},
      {"172.32.0.1", core::ConnectionRoute::external},
      {"169.254.1.1", core::ConnectionRoute::external},
      {"100.64.0.1", core::ConnectionRoute::external},
      {"127.0.0.2", core::ConnectionRoute::external},
      {"fe80::1%en0", core::ConnectionRoute::external},
      {"fd00::1", core::ConnectionRoute::external},
      {"010.0.0.1", core::ConnectionRoute::external},
      {"::ffff:8.8.8.8", core::ConnectionRoute::external},
      {"", core::ConnectionRoute::external},
      {"unknown", core::ConnectionRoute::external},
  };
  for (const auto& [host, route] : cases)
    EXPECT_EQ(test::HostModelTestAccess::classifyRoute(host), route) << host;
}

TEST_F(SessionTest, PeerGetsRouteSourceAndDeadlineAndSendsTheChallengeWhenReady) {
  // The mapped form is stored as plain IPv4, so one host has one name however its address arrives.
  auto channel = connect("::ffff:203.0.113.9", 1, false);
  ASSERT_EQ(test::inside(*model).peers().size(), 1u);
  const auto& peer = test::inside(*model).peers().begin()->second;
  EXPECT_EQ(peer.source, "203.0.113.9");
  EXPECT_EQ(peer.route, core::ConnectionRoute::external);
  // An ordinary peer has ten seconds to prove itself and a pairing one, below, 120. The time
  // starts at admission and not when the channel is ready.
  EXPECT_EQ(peer.deadline, queue.now() + core::seconds(10));
  EXPECT_TRUE(channel->started);
  // The challenge has to wait for the channel, as nothing can be sent before the handshake is
  // over.
  EXPECT_TRUE(channel->sent.empty());
  channel->becomeReady();
  ASSERT_EQ(channel->kinds(), std::vector<Kind>{Kind::challenge});
  EXPECT_EQ(channel->sent[0].challenge->size(), 32u);
  // The model keeps the very challenge it sent, because the proof is checked against it later.
  EXPECT_EQ(test::inside(*model).peers().begin()->second.challenge, channel->sent[0].challenge);

  // The second argument marks the pairing listener. A pairing peer counts as local even without an
  // address, although an empty host by itself is classified as external.
  auto pairing = std::make_shared<test::FakeChannel>(2);
  test::inside(*model).acceptConnection({pairing, ""}, true);
  // Peers are found by their key, and these ids are not known to the test, so the pairing peer is
  // searched by its flag.
  const auto it = std::find_if(test::inside(*model).peers().begin(), test::inside(*model).peers().end(),
                               [](const auto& entry) { return entry.second.invitation; });
  ASSERT_NE(it, test::inside(*model).peers().end());
  EXPECT_EQ(it->second.source, "unknown");
  EXPECT_EQ(it->second.route, core::ConnectionRoute::local);
  EXPECT_EQ(it->second.deadline, queue.now() + core::seconds(120));
}

// Checks two limits apart from each other: two places per host, shared by both listeners, and six
// attempts a minute, counted for each listener. Only the second can tell the listener how long to
// turn the host away.
TEST_F(SessionTest, TableLimitsRefuseWithoutCountingAnAttempt) {
  // Two from one host, across both listeners; the third is refused whichever listener it uses.
  auto first = connect("192.168.1.5");
  auto second = std::make_shared<test::FakeChannel>(2);
  // Comes in on the pairing listener and in mapped form, and still takes the second place of the
  // same host.
  test::inside(*model).acceptConnection({second, "::ffff:192.168.1.5"}, true);
  auto third = connect("192.168.1.5", 3, false);
  EXPECT_EQ(third->closes, 1);
  EXPECT_FALSE(third->started);
  EXPECT_FALSE(third->refusal) << "its answer changes as soon as a peer leaves";
  EXPECT_EQ(test::inside(*model).peers().size(), 2u);

  // Six attempts a minute per host and listener: had the refusal counted, the
  // sixth below would be refused.
  first->close();
  second->close();
  // The first channel was attempt 1 on this listener, so these five complete the six. The second
  // channel went to the other listener and is not in this count.
  for (int attempt = 2; attempt <= 6; ++attempt) {
    auto channel = connect("192.168.1.5", 4, false);
    EXPECT_TRUE(channel->started) << attempt;
    // Closing frees the place, so the limit of two places can't be what refuses a later attempt.
    channel->close();
  }
  queue.advanceSeconds(15.0);
  auto seventh = connect("192.168.1.5", 5, false);
  EXPECT_FALSE(seventh->started);
  // Sure to be refused until the first counted attempt, 15 s ago, leaves the window.
  ASSERT_TRUE(seventh->refusal);
  EXPECT_EQ(seventh->refusal->first, "192.168.1.5");
  // The counted attempts were made at 0 s and the window is 60 s; at 15 s there are 45 s left.
  EXPECT_NEAR(std::chrono::duration<double>(seventh->refusal->second).count(), 45.0, 1e-6);
  // The other listener has its own count.
  auto pairing = std::make_shared<test::FakeChannel>(6);
  test::inside(*model).acceptConnection({pairing, "192.168.1.5"}, true);
  EXPECT_TRUE(pairing->started);
  // A minute after its first attempt the host may come again.
  pairing->close();
  // 15 s and 45 s make exactly a minute, and that is enough: an attempt leaves the window at 60 s
  // and not after it.
  queue.advanceSeconds(45.0);
  EXPECT_TRUE(connect("192.168.1.5", 7, false)->started);
}

// Connections that have not finished their handshake wait in a pool of their
// own and hold no place a device that proves its key needs. A full pool sheds
// at random: a stream of newcomers does not surely close the oldest, and
// every newcomer gets in. A direct UDP channel the responder hands over for a
// registered device is never shed, and holds no more than the device's two
// places.
TEST_F(SessionTest, AFullHandshakePoolShedsAtRandomButNeverADevicesDirectChannel) {
  const auto from = [&](int i) {
    return connect("10." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
                       std::to_string(i % 250 + 1),
                   9, false);
  };
  constexpr int pool = static_cast<int>(PeerSlots::maximumHandshakes);
  std::vector<std::shared_ptr<test::FakeChannel>> flood;
  for (int i = 0; i < pool; ++i) flood.push_back(from(i));
  // The device's punching and handshake outlast many newcomers.
  std::vector<std::shared_ptr<test::FakeChannel>> direct;
  // The pool is already full here, so the two direct channels that are taken in displace
  // newcomers. The third is refused because of the device's own limit and not for lack of room.
  for (int i = 0; i < 3; ++i) {
    direct.push_back(std::make_shared<test::FakeChannel>(1));
    rig.responder->onIncomingChannel(direct.back(), devices[0].id);
  }
  EXPECT_TRUE(direct[0]->started && direct[1]->started);
  EXPECT_FALSE(direct[2]->started) << "a third place for the device";
  // Half a pool of newcomers more: under oldest-first shedding exactly the
  // oldest half would be gone.
  for (int i = pool; i < pool + pool / 2; ++i) flood.push_back(from(i));
  // Counts the closed channels in the index range from begin up to, but not including, end. Index
  // order is order of arrival, so a low range means the oldest.
  const auto closedAmong = [&](int begin, int end) {
    return std::count_if(flood.begin() + begin, flood.begin() + end,
                         [](const auto& c) { return c->closed(); });
  };
  // Oldest-first shedding would give pool / 2 here and 0 for the second half of the first pool.
  // Random shedding leaves survivors among the oldest and gaps among the younger ones.
  EXPECT_GT(closedAmong(0, pool / 2), 0);
  EXPECT_LT(closedAmong(0, pool / 2), pool / 2) << "the oldest half went first";
  EXPECT_GT(closedAmong(pool / 2, pool), 0) << "only the oldest went";
  // Three pools more: every newcomer got in, the pool stayed at its size.
  for (int i = pool + pool / 2; i < 4 * pool + pool / 2; ++i) {
    flood.push_back(from(i));
    ASSERT_TRUE(flood.back()->started) << i;
  }
  // The two direct channels are part of this number, so the newcomers share the remaining places
  // of the pool.
  EXPECT_EQ(test::inside(*model).peers().size(), PeerSlots::maximumHandshakes);
  EXPECT_EQ(direct[0]->closes + direct[1]->closes, 0);
  // Having outlasted the flood is not enough: the direct channel still has to get its challenge,
  // log in and start a session.
  direct[1]->becomeReady();
  ASSERT_EQ(direct[1]->kinds(), std::vector<Kind>{Kind::challenge});
  direct[1]->receive(authenticate(*direct[1], devices[0]));
  queue.runPending();
  EXPECT_TRUE(model->hasActiveSession());
}

// The rate limit holds for every source of a flood from thousands of
// addresses: none is forgotten while its window runs.
TEST_F(SessionTest, EachOfTwoThousandSourcesGetsSixAdmissionsAMinute) {
  const auto source = [](int i) {
    return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  // Six rounds at 0 to 5 s make 12,000 admissions. A table that dropped entries to save room would
  // forget some sources, and these would be let in again below.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 2000; ++i) {
      auto channel = connect(source(i), 9, false);
      ASSERT_TRUE(channel->started) << source(i) << " round " << round;
      // Closed at once, so neither the places per host nor the handshake pool fills up and the
      // rate limit alone decides.
      channel->close();
    }
    queue.advanceSeconds(1.0);
  }
  // At 6 s this is the seventh attempt of each source inside one minute, so a single admission
  // would mean a forgotten count.
  int admitted = 0;
  for (int i = 0; i < 2000; ++i) {
    auto channel = connect(source(i), 9, false);
    if (channel->started) ++admitted;
    channel->close();
  }
  EXPECT_EQ(admitted, 0);
  // At 66 s even the last counted attempts, made at 5 s, are more than a minute old.
  queue.advanceSeconds(60.0);
  EXPECT_TRUE(connect(source(0), 9, false)->started);
}

// One IPv6 subscriber has a whole /64: its addresses are one host for the
// per-host limit and the rate limit alike.
TEST_F(SessionTest, AddressesOfOneIPv6Slash64AreOneHost) {
  // A global IPv6 address is cut to its /64 and written in lower case, so different spellings meet
  // in one key. Loopback, a link-local address with its zone, and names that are no address stay
  // as they are.
  const std::pair<const char*, const char*> keys[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"::1", "::1"},
      {"::ffff:192.168.1.4", "192.168.1.4"},
      {"unknown", "unknown"},
  };
  for (const auto& [host, key] : keys) EXPECT_EQ(test::HostModelTestAccess::admissionHost(host), key) << host;
  // On a network of this computer's own, each address is a source of its
  // own; a neighbouring /64 is not that network.
  const std::vector<std::string> own = {"2001:db8:1:2::/64", "fd00:aa::/48"};
  // On one of the computer's own networks the whole address is the key, still in normal form. The
  // /48 covers fd00:aa:0:7::1, while fd00:ab::1 lies outside it and falls back to its /64.
  const std::pair<const char*, const char*> ownKeys[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::9"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"fd00:aa:0:7::1", "fd00:aa:0:7::1"},
      {"fd00:ab::1", "fd00:ab::/64"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"::ffff:192.168.1.4", "192.168.1.4"},
  };
  for (const auto& [host, key] : ownKeys)
    EXPECT_EQ(test::HostModelTestAccess::admissionHost(host, own), key) << host;

  // The same rule seen through admission: the first two take both places of the /64, though their
  // addresses differ in the whole lower half.
  auto first = connect("2001:db8:1:2::a", 1, false);
  auto second = connect("2001:db8:1:2:ffff:ffff:ffff:ffff", 2, false);
  auto third = connect("2001:db8:1:2::3", 3, false);
  EXPECT_FALSE(third->started) << "a third from the same /64";
  auto neighbour = connect("2001:db8:1:3::1", 4, false);
  EXPECT_TRUE(neighbour->started) << "the next /64 is another host";
  for (const auto& [id, peer] : test::inside(*model).peers()) {
    if (peer.channel == first) {
      EXPECT_EQ(peer.source, "2001:db8:1:2::/64");
    }
  }
  // Six admissions a minute for the whole /64, whichever addresses it uses.
  first->close();
  second->close();
  // The first two channels were counted and the refused third was not, so attempts 3 to 6 use up
  // the minute. Each comes from a new address, which makes no difference.
  for (int attempt = 3; attempt <= 6; ++attempt) {
    auto channel = connect("2001:db8:1:2::" + std::to_string(100 + attempt), 5, false);
    EXPECT_TRUE(channel->started) << attempt;
    channel->close();
  }
  auto refused = connect("2001:db8:1:2::200", 6, false);
  EXPECT_FALSE(refused->started);
  // A listener closes the whole /64 at its door, not the one address.
  ASSERT_TRUE(refused->refusal);
  EXPECT_EQ(refused->refusal->first, "2001:db8:1:2::/64");
}

// The owner's devices share the home network's /64: on a network this
// computer is on, each device is a source of its own, logging in as often as
// a device on IPv4 would. The interfaces are read again after a change.
TEST_F(SessionTest, DevicesOnTheHostsOwnIPv6NetworkAreSourcesOfTheirOwn) {
  // Three devices in one /64, first seen as a foreign network and then as the computer's own. The
  // same traffic that is cut off in the first part has to pass in the second.
  const std::vector<std::string> home = {"2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2::c"};
  // Not yet this computer's network: the three are one source, six a minute.
  int admitted = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& address : home) {
      auto channel = connect(address, 1, false);
      admitted += channel->started ? 1 : 0;
      channel->close();
    }
  }
  // Nine attempts came from what counts as one source, and the first six were let in.
  EXPECT_EQ(admitted, 6);
  ownNetworks = {"2001:db8:1:2::/64"};
  // The extra second past the minute takes the earlier attempts out of the window, so they can't
  // disturb the logins that follow.
  queue.advanceSeconds(61.0);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < home.size(); ++i) {
      auto channel = connect(home[i], 1);
      ASSERT_TRUE(channel->started) << home[i] << " round " << round;
      // With two registered devices and three addresses, the first and third address log in as the
      // first device. Admission looks at the address and not at the device behind it.
      channel->receive(authenticate(*channel, devices[i % devices.size()]));
      queue.runPending();
      EXPECT_TRUE(model->hasActiveSession()) << home[i] << " round " << round;
      // The session has to end before the next login, which would otherwise be rejected as a
      // second one.
      channel->close();
      queue.runPending();
    }
  }
  // Two together on the home network, a third too: per address, not per /64.
  auto a = connect(home[0], 1, false);
  auto b = connect(home[0], 2, false);
  auto c = connect(home[1], 3, false);
  EXPECT_TRUE(a->started && b->started && c->started);
  // The first address has made three logins and two more connections by now, five of its six
  // attempts. So it is the two open places, and not the rate limit, that refuse this one.
  EXPECT_FALSE(connect(home[0], 4, false)->started) << "two per address still";
  // A /64 that is not this computer's stays one source.
  auto far1 = connect("2001:db8:9:9::1", 5, false);
  auto far2 = connect("2001:db8:9:9::2", 6, false);
  EXPECT_TRUE(far1->started && far2->started);
  EXPECT_FALSE(connect("2001:db8:9:9::3", 7, false)->started);
}

// Two rules meet here: a handshake takes no place in the table of eight, and a channel that
// becomes ready may displace a peer that has not proved itself. The session holder and peers of
// the newcomer's own host are spared.
TEST_F(SessionTest, AReadyChannelTakesThePlaceOfTheOldestUnprovenPeerOfAnotherHost) {
  auto owner = login(devices[0], {});
  ASSERT_TRUE(model->hasActiveSession());
  // Seven ready channels that never answer their challenge fill the table.
  std::vector<std::shared_ptr<test::FakeChannel>> waiting;
  // The session holder has one of the eight places and these seven take the rest. They are ready
  // and have their challenge, but don't answer it.
  for (int i = 0; i < 7; ++i) waiting.push_back(connect("10.0.0." + std::to_string(i + 1), 2));
  EXPECT_EQ(test::inside(*model).peers().size(), 8u);

  // A ninth from the host of the oldest waiting one: neither the session nor
  // its own host's peer gives way, the oldest waiting peer of another host does.
  auto newcomer = connect("10.0.0.1", 3, false);
  EXPECT_TRUE(newcomer->started);
  EXPECT_EQ(test::inside(*model).peers().size(), 9u) << "a handshake takes no place in the table";
  newcomer->becomeReady();
  EXPECT_EQ(owner->closes, 0);
  EXPECT_EQ(waiting[0]->closes, 0);
  EXPECT_EQ(waiting[1]->closes, 1);
  EXPECT_EQ(newcomer->kinds(), std::vector<Kind>{Kind::challenge});
  EXPECT_EQ(test::inside(*model).peers().size(), 8u);
  EXPECT_TRUE(model->hasActiveSession());
}

// Media flows from the host to the device alone. A packet in the other direction ends the channel,
// even from a peer that has not logged in.
TEST_F(SessionTest, MediaFromADeviceClosesItsChannel) {
  auto video = connect();
  video->onVideo(core::VideoPacket{});
  EXPECT_EQ(video->closes, 1);
  auto audio = connect("192.168.1.6");
  audio->onAudio(core::AudioPacket{});
  EXPECT_EQ(audio->closes, 1);
  EXPECT_TRUE(test::inside(*model).peers().empty());
}

TEST_F(SessionTest, P2PChannelIsAdmittedOnlyForItsOwnDevice) {
  auto channel = std::make_shared<test::FakeChannel>(1);
  // A direct channel arrives with the device it was arranged for. There is no address to count, so
  // the device's id takes the place of the source, and the login is tied to that id.
  rig.responder->onIncomingChannel(channel, devices[0].id);
  ASSERT_EQ(test::inside(*model).peers().size(), 1u);
  const auto& peer = test::inside(*model).peers().begin()->second;
  EXPECT_EQ(peer.route, core::ConnectionRoute::p2p);
  EXPECT_EQ(peer.source, "p2p:" + devices[0].id.uuidString());
  EXPECT_EQ(peer.expectedCredentialID, devices[0].id);
  channel->becomeReady();
  // A correct proof for another registered device is still refused on this channel.
  channel->receive(authenticate(*channel, devices[1]));
  EXPECT_EQ(channel->closes, 1);
  EXPECT_FALSE(model->hasActiveSession());

  // A device that is not registered is turned away at once, before any challenge.
  auto unknown = std::make_shared<test::FakeChannel>(3);
  rig.responder->onIncomingChannel(unknown, device(9).id);
  EXPECT_EQ(unknown->closes, 1);
}

// ---- Login ---------------------------------------------------------------------

TEST_F(SessionTest, LoginStartsTheSessionWithReadyAndWhatTheCapabilitiesAsk) {
  rig.settings->writes.clear();
  // The provider reads this at each call, so it can be set after the model was launched.
  wallpaper = thumbnail();
  // The list also holds a name the host does not know and an empty one. Both are passed over
  // without an error, which lets newer devices talk to this host.
  auto channel = login(
      devices[0], {"session-v2", "adaptive-video-v1", "host-info-v1", "hevc-v1", "ime-sync-v1", "curtain-v1",
                   "audio-aac-eld-v1", "direct-connect-v1", "wallpaper-thumb-v1", "future-v9", ""});
  EXPECT_EQ(channel->closes, 0);
  // The order is part of the contract: ready comes before everything the capabilities add, and the
  // wallpaper goes last.
  ASSERT_EQ(channel->kinds(), (std::vector<Kind>{Kind::challenge, Kind::ready, Kind::macInfo,
                                                 Kind::inputSourceState, Kind::wallpaperThumbnail}));
  const auto& ready = channel->sent[1];
  ASSERT_TRUE(ready.displays);
  EXPECT_EQ(ready.displays->size(), 2u);
  EXPECT_EQ(ready.canControl, true);
  EXPECT_EQ(ready.inputEpoch, test::inside(*model).inputEpoch());
  EXPECT_EQ(ready.hostID, test::inside(*model).hostID());
  EXPECT_EQ(ready.signalingURL, std::optional<std::string>("https://signal.example.com"));
  EXPECT_TRUE(ready.presenceSecret);
  // The host answers in an order of its own and not in the device's. It leaves out the unknown and
  // the empty name, and host-info-v1, which is served by the macInfo message instead.
  EXPECT_EQ(ready.capabilities, (std::vector<std::string>{
                                    "direct-connect-v1", "session-v2", "adaptive-video-v1", "hevc-v1",
                                    "audio-aac-eld-v1", "ime-sync-v1", "curtain-v1", "wallpaper-thumb-v1"}));
  // The state is present even though no router mapping exists yet, so the device can tell no
  // endpoint from a host that doesn't report one.
  ASSERT_TRUE(ready.directEndpointState);
  EXPECT_FALSE(ready.directEndpointState->endpoint);
  // With the settings untouched, the clipboard is allowed while system audio and the curtain are
  // not.
  EXPECT_EQ(ready.audioAllowed, false);
  EXPECT_EQ(ready.clipboardAllowed, true);
  EXPECT_EQ(ready.audioCodec, core::AudioCodec::aacELD);
  EXPECT_EQ(ready.curtainAllowed, false);
  EXPECT_EQ(ready.curtainEnabled, false);

  EXPECT_EQ(channel->sent[2].macInfo->systemVersion, "Debian GNU/Linux 12.0.0");
  EXPECT_EQ(channel->sent[2].hostID, test::inside(*model).hostID());
  EXPECT_EQ(channel->sent[3].inputSourceIsKorean, true);
  EXPECT_EQ(channel->sent[4].wallpaperHash, thumbnail().hash);
  // Observing starts once, because the device asked for the input source.
  EXPECT_EQ(inputSources->observing, 1);

  EXPECT_EQ(model->status(), "Mina's iPad 연결됨");
  EXPECT_EQ(model->activeName(), std::optional<std::string>("Mina's iPad"));
  EXPECT_EQ(model->activeDeviceID(), devices[0].id);
  EXPECT_EQ(model->activeRoute(), core::ConnectionRoute::local);
  EXPECT_EQ(test::inside(*model).selectedDisplay(), std::optional<std::uint32_t>(1));
  // The record is refreshed and saved; its name and secret stay.
  const auto& stored = model->devices()[0];
  EXPECT_TRUE(stored.lastConnectedAt);
  EXPECT_EQ(stored.modelIdentifier, std::optional<std::string>("iPad13,4"));
  EXPECT_TRUE(stored.modelName);
  EXPECT_EQ(stored.name, devices[0].name);
  EXPECT_EQ(stored.secret, devices[0].secret);
  // Loads the list from the store again, which shows that the refreshed record was written and not
  // just changed in memory.
  const auto saved =
      core::LocalVault(*secrets).load<std::vector<core::TrustedDevice>>(HostStore::devicesAccount);
  ASSERT_TRUE(saved && saved->size() == 2);
  EXPECT_EQ((*saved)[0].modelIdentifier, std::optional<std::string>("iPad13,4"));
}

TEST_F(SessionTest, ADeviceWithoutSessionFeaturesGetsTheShortReady) {
  // Without session-v2 the other three features are not granted, although the device names them.
  // host-info-v1 does not depend on it and still brings macInfo.
  auto channel = login(devices[0], {"hevc-v1", "curtain-v1", "pencil-v1", "host-info-v1"});
  ASSERT_EQ(channel->kinds(), (std::vector<Kind>{Kind::challenge, Kind::ready, Kind::macInfo}));
  const auto& ready = channel->sent[1];
  // The optional fields are absent and not false, so an older device gets a ready message without
  // anything it does not know.
  EXPECT_FALSE(ready.capabilities);  // nothing to echo: host-info is never echoed
  EXPECT_FALSE(ready.audioAllowed);
  EXPECT_FALSE(ready.clipboardAllowed);
  EXPECT_FALSE(ready.curtainAllowed);
  EXPECT_FALSE(ready.directEndpointState);
  const auto& peer = test::inside(*model).peers().begin()->second;
  EXPECT_FALSE(peer.supportsHEVC || peer.supportsCurtain || peer.supportsPencil);
}

TEST_F(SessionTest, FailedLoginsCloseWithoutAnswerOrSession) {
  // Each row starts from a login that would succeed and spoils one thing in the message or in the
  // channel, so the refusal has one cause.
  struct Case {
    const char* what;
    std::function<void(test::FakeChannel&, core::Message&)> spoil;
    // When false, the channel is still in its handshake, so the host has not sent a challenge that
    // a proof could answer.
    bool ready = true;
  };
  const std::vector<Case> cases = {
      {"wrong proof", [](test::FakeChannel&, core::Message& m) { (*m.proof)[0] ^= 1; }},
      {"proof for another credential",
       [](test::FakeChannel&, core::Message& m) { m.credentialID = device(2).id; }},
      {"unregistered credential",
       [](test::FakeChannel& c, core::Message& m) { m = authenticate(c, device(9)); }},
      {"no credential", [](test::FakeChannel&, core::Message& m) { m.credentialID.reset(); }},
      {"no proof", [](test::FakeChannel&, core::Message& m) { m.proof.reset(); }},
      {"short proof", [](test::FakeChannel&, core::Message& m) { m.proof->pop_back(); }},
      {"no channel binding", [](test::FakeChannel& c, core::Message&) { c.channelBinding.reset(); }},
      {"33 capabilities",
       [](test::FakeChannel&, core::Message& m) {
         m.capabilities = std::vector<std::string>(33, "session-v2");
       }},
      {"65-byte capability",
       [](test::FakeChannel&, core::Message& m) {
         m.capabilities = std::vector<std::string>{std::string(65, 'a')};
       }},
      {"before the challenge", [](test::FakeChannel&, core::Message&) {}, false},
  };
  // Every case comes from an address of its own. From a single one, the seventh of these attempts
  // would be stopped by the rate limit before its login was looked at.
  int host = 1;
  for (const auto& c : cases) {
    auto channel = connect("10.0.1." + std::to_string(host++), 1, c.ready);
    auto message = authenticate(*channel, devices[0], std::vector<std::string>{"session-v2"});
    c.spoil(*channel, message);
    // One challenge, or nothing for the case before it. The host may add no answer, so the sender
    // does not learn which check failed.
    const auto sentBefore = channel->sent.size();
    channel->receive(message);
    queue.runPending();
    EXPECT_EQ(channel->closes, 1) << c.what;
    EXPECT_EQ(channel->sent.size(), sentBefore) << c.what;
    EXPECT_FALSE(model->hasActiveSession()) << c.what;
    // A failed login must not touch the stored record, or anyone naming a credential could change
    // when the device was last seen.
    EXPECT_FALSE(model->devices()[0].lastConnectedAt) << c.what;
  }
}

TEST_F(SessionTest, CapabilityBoundsAreInclusive) {
  // 31 entries and one of 64 bytes make the full 32, so both limits are met exactly; the failing
  // cases above use 33 entries and 65 bytes. An empty name and repeated names are accepted as
  // well.
  std::vector<std::string> capabilities(31, "x");
  capabilities.push_back(std::string(64, 'y'));
  capabilities[0] = "";
  auto channel = login(devices[0], capabilities);
  EXPECT_EQ(channel->closes, 0);
  EXPECT_TRUE(model->hasActiveSession());
}

TEST_F(SessionTest, ProofIsBoundToItsChallengeAndDeadline) {
  // A proof replayed on a second channel: other challenge and other binding.
  auto first = connect("10.0.0.1", 1);
  auto proof = authenticate(*first, devices[0]);
  auto second = connect("10.0.0.2", 2);
  // The message is genuine but was made for the first channel, so neither the challenge nor the
  // binding fits here.
  second->receive(proof);
  EXPECT_EQ(second->closes, 1);
  // The same proof twice on its own channel: the second one finds no challenge.
  first->receive(proof);
  queue.runPending();
  EXPECT_TRUE(model->hasActiveSession());
  // The first use took the challenge away, so the repeated proof has nothing to match. It closes
  // the channel and with it the running session.
  first->receive(proof);
  EXPECT_EQ(first->closes, 1);
  EXPECT_FALSE(model->hasActiveSession());

  // A correct proof one instant too late.
  auto late = connect("10.0.0.3", 3);
  // The clock stops at 9.999 s for the proof to be made, and the last millisecond brings it to
  // exactly 10 s. The deadline itself is already too late.
  queue.advance(core::seconds(10.0) - std::chrono::milliseconds(1));
  auto message = authenticate(*late, devices[0]);
  queue.advance(std::chrono::milliseconds(1));
  late->receive(message);
  EXPECT_EQ(late->closes, 1);
  EXPECT_FALSE(model->hasActiveSession());
}

TEST_F(SessionTest, PeerThatNeverAuthenticatesIsGoneAtItsDeadline) {
  // The peer's deadline falls at 10.7 s. The heartbeat ticks at 10 s and 12 s, so a check made by
  // the heartbeat alone would remove the peer too late, and the test would notice.
  queue.advanceSeconds(0.7);  // out of step with the two-second heartbeat
  auto channel = connect();
  // The clock reads 10.6 s here, after the tick at 10 s, and the peer still has its place.
  queue.advanceSeconds(9.9);
  EXPECT_EQ(test::inside(*model).peers().size(), 1u);
  EXPECT_EQ(channel->closes, 0);
  queue.advanceSeconds(0.1);
  EXPECT_TRUE(test::inside(*model).peers().empty());
  EXPECT_EQ(channel->closes, 1);
}

TEST_F(SessionTest, AnySecondLoginWhileASessionIsActiveIsRejected) {
  auto holder = login(devices[0], {"session-v2"});
  ASSERT_TRUE(model->hasActiveSession());
  // The holder's own device is refused like the other one: a second login does not take over a
  // session, whoever makes it.
  for (const auto& as : {devices[1], devices[0]}) {
    auto other = login(as, {"session-v2"}, "10.0.0." + std::to_string(as.id.bytes()[0]));
    // Unlike a failed login, this one has proved its key, so it is told the reason before its
    // channel is closed.
    ASSERT_EQ(other->kinds(), (std::vector<Kind>{Kind::challenge, Kind::rejected}));
    EXPECT_EQ(other->sent[1].text, std::optional<std::string>("다른 기기에서 사용 중입니다."));
    EXPECT_EQ(other->closes, 1);
  }
  EXPECT_EQ(holder->closes, 0);
  EXPECT_EQ(model->activeDeviceID(), devices[0].id);
}

TEST_F(SessionTest, SessionStartSendsNothingWhenThePeerLeftMeanwhile) {
  auto channel = connect();
  channel->receive(authenticate(*channel, devices[0], std::vector<std::string>{"host-info-v1"}));
  // The session counts as active as soon as the proof is accepted; its ready message still waits
  // in the queue.
  EXPECT_TRUE(model->hasActiveSession());
  channel->close();  // before the session-start task runs
  queue.runPending();
  // The queued task finds its peer gone and sends nothing, so the challenge stays the sole message
  // and the host is back to waiting.
  EXPECT_EQ(channel->kinds(), std::vector<Kind>{Kind::challenge});
  EXPECT_FALSE(model->hasActiveSession());
  EXPECT_EQ(model->status(), "연결 대기 중");
}

TEST_F(SessionTest, WallpaperIsSentOnlyWhenItIsTheRealPictureAndChecksOut) {
  // The host checks the picture before it sends it, and a device that gets none is not told why.
  // The order inside the last row is hash, payload, byte count, placeholder flag.
  const std::vector<std::pair<std::optional<WallpaperThumbnail>, bool>> cases = {
      {thumbnail(), true},
      {thumbnail(true), false},         // the generated placeholder
      {thumbnail(false, true), false},  // upper-case hash
      {std::nullopt, false},
      {WallpaperThumbnail{thumbnail().hash, "iVBORw0K", 6, false}, false},  // not a JPEG
  };
  int host = 1;
  for (const auto& [picture, sent] : cases) {
    wallpaper = picture;
    auto channel = login(devices[0], {"wallpaper-thumb-v1"}, "10.0.2." + std::to_string(host++));
    queue.runPending();
    EXPECT_EQ(channel->lastOf(Kind::wallpaperThumbnail).has_value(), sent) << host;
    // Ends the session so that the next row's login is not rejected as a second one.
    channel->close();
  }
  // Without the capability nothing is sent.
  wallpaper = thumbnail();
  auto plain = login(devices[0], {}, "10.0.3.1");
  queue.runPending();
  EXPECT_FALSE(plain->lastOf(Kind::wallpaperThumbnail));
}

struct PublishedWallpaperTest : ::testing::Test, SessionRig {
  void SetUp() override {
    // launch() chooses between the publisher and the custom provider, so the publisher has to be
    // there before it runs.
    publisher = std::make_shared<HeldWallpaperPublisher>();
    launch();
  }
};

TEST_F(PublishedWallpaperTest, TheDeviceThumbnailIsSentOnceAndNeverThePlaceholder) {
  auto channel = login(devices[0], {"wallpaper-thumb-v1"});
  queue.runPending();
  // The login asks for one picture and goes on without it. Delivery is up to the test, so the
  // picture can come at any moment of the session.
  ASSERT_EQ(publisher->pending.size(), 1u);
  publisher->deliver(0, thumbnail());
  const auto sent = channel->lastOf(Kind::wallpaperThumbnail);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->wallpaperHash, thumbnail().hash);
  channel->close();
  queue.runPending();

  auto second = login(devices[0], {"wallpaper-thumb-v1"}, "10.0.4.1");
  queue.runPending();
  ASSERT_EQ(publisher->pending.size(), 2u);
  // The publisher may fall back to the placeholder, and that is held back here too, just as with
  // the custom provider.
  publisher->deliver(1, thumbnail(true));
  EXPECT_FALSE(second->lastOf(Kind::wallpaperThumbnail));
}

TEST_F(PublishedWallpaperTest, APictureThatArrivesAfterItsSessionIsOverIsDropped) {
  // The session ends while its picture is being made, and the next one starts.
  auto ended = login(devices[0], {"wallpaper-thumb-v1"}, "10.0.5.1");
  queue.runPending();
  ended->close();
  queue.runPending();
  // Another device holds the session now. If the late picture went to whoever is connected, it
  // would be this device that got it.
  auto next = login(devices[1], {"wallpaper-thumb-v1"}, "10.0.5.2");
  queue.runPending();
  ASSERT_EQ(publisher->pending.size(), 2u);
  // The answer to the first session's request arrives during the second session. It belongs to
  // neither: one is over and the other has its own request, delivered below.
  publisher->deliver(0, thumbnail());
  EXPECT_FALSE(ended->lastOf(Kind::wallpaperThumbnail));
  EXPECT_FALSE(next->lastOf(Kind::wallpaperThumbnail));
  publisher->deliver(1, thumbnail());
  EXPECT_TRUE(next->lastOf(Kind::wallpaperThumbnail));
}

TEST_F(SessionTest, PairingLoginWithoutAnOpenInvitationIsRefused) {
  // No invitation is open, so even a well-formed login on the pairing listener fails.
  auto channel = std::make_shared<test::FakeChannel>(1);
  test::inside(*model).acceptConnection({channel, "192.168.1.9"}, true);
  channel->becomeReady();
  // The credential and proof are those of a registered device, which the ordinary listener would
  // accept. On the pairing listener they count for nothing without an open invitation.
  channel->receive(authenticate(*channel, devices[0]));
  EXPECT_EQ(channel->closes, 1);
  // No pairing request may be left waiting for the owner's decision either.
  EXPECT_FALSE(test::inside(*model).pending());
}

// ---- Dispatch --------------------------------------------------------------------

TEST_F(SessionTest, HostOnlyKindsFromTheSessionDeviceCloseItsChannel) {
  // Kinds that the host sends and a device does not. Receiving one breaks the protocol, so even
  // the session holder loses its channel and with it the session.
  const std::vector<Kind> hostOnly = {Kind::hello,
                                      Kind::challenge,
                                      Kind::approved,
                                      Kind::rejected,
                                      Kind::stop,
                                      Kind::error,
                                      Kind::streamConfig,
                                      Kind::controlState,
                                      Kind::sessionState,
                                      Kind::clipboardResult,
                                      Kind::connectionInfo,
                                      Kind::macInfo,
                                      Kind::inputSourceState,
                                      Kind::curtainState,
                                      Kind::wallpaperThumbnail};
  int host = 1;
  // Each kind ends the session, so each needs a new login. The changing address keeps the fifteen
  // logins clear of the six a minute that one source is allowed.
  for (const auto kind : hostOnly) {
    auto channel = login(devices[0], {"session-v2"}, "10.0.4." + std::to_string(host++));
    ASSERT_TRUE(model->hasActiveSession());
    const auto sentBefore = channel->sent.size();
    channel->receive(core::Message(kind));
    // The wire name of the kind in the message tells which row of the loop failed.
    EXPECT_EQ(channel->closes, 1) << core::EnumWire<Kind>::names[static_cast<std::size_t>(kind)];
    EXPECT_EQ(channel->sent.size(), sentBefore);
    EXPECT_FALSE(model->hasActiveSession());
  }
  // ready from a registered device's session is not a pairing completion either.
  auto channel = login(devices[0], {"session-v2"}, "10.0.4.99");
  channel->receive(core::Message(Kind::ready));
  EXPECT_EQ(channel->closes, 1);
}

TEST_F(SessionTest, SessionKindsFromAPeerWithoutTheSessionCloseIt) {
  // Kinds that need a session. They are tried twice: from peers that have not logged in, where
  // each closes the channel, and then from the holder, where none of those sent does.
  const std::vector<Kind> sessionKinds = {
      Kind::start,         Kind::viewport,       Kind::input,           Kind::sessionOptions,
      Kind::clipboardRead, Kind::clipboardWrite, Kind::keyframeRequest, Kind::inputSourceToggle,
      Kind::curtainToggle, Kind::ready};
  // The capabilities are needed in the second half: without them the holder's own input-source and
  // curtain toggles would close its channel.
  auto holder = login(devices[0], {"session-v2", "ime-sync-v1", "curtain-v1"});
  int host = 1;
  for (const auto kind : sessionKinds) {
    auto channel = connect("10.0.5." + std::to_string(host++));
    channel->receive(core::Message(kind));
    EXPECT_EQ(channel->closes, 1) << core::EnumWire<Kind>::names[static_cast<std::size_t>(kind)];
  }
  // The holder itself may send them, well formed.
  for (const auto kind : sessionKinds) {
    // ready is left out because it closes the channel even for a session holder; it belongs to
    // pairing.
    if (kind == Kind::ready) continue;
    core::Message message(kind);
    if (kind == Kind::start) message.displayID = test::inside(*model).displays().at(0).id;
    if (kind == Kind::start || kind == Kind::viewport) message.viewport = core::PixelSize{1280, 720};
    if (kind == Kind::sessionOptions || kind == Kind::clipboardRead || kind == Kind::clipboardWrite) {
      // Clipboard requests and session options need a UUID, or they would close the channel. Using
      // one id for all three does no harm, since a repeated request is answered and not punished.
      message.requestID = "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F";
    }
    if (kind == Kind::sessionOptions) {
      message.preferences = core::VideoPreferences::defaultPreferences();
      message.audioEnabled = false;
    }
    // Sent without an event, the input kind is dropped quietly, so it needs no fields here.
    holder->receive(message);
  }
  EXPECT_EQ(holder->closes, 0);
  EXPECT_TRUE(model->hasActiveSession());
}

TEST_F(SessionTest, PingIsAnsweredInEveryStateAndPongChangesNothing) {
  // The channel is not even ready, the earliest state a peer can be in, and the ping still gets
  // its answer.
  auto channel = connect("192.168.1.5", 1, false);
  core::Message ping(Kind::ping);
  ping.timestamp = 1234.5;
  channel->receive(ping);
  channel->receive(core::Message(Kind::ping));
  channel->receive(core::Message(Kind::pong));
  ASSERT_EQ(channel->kinds(), (std::vector<Kind>{Kind::pong, Kind::pong}));
  // The pong repeats the sender's own timestamp, which lets the sender work out the round trip
  // without a common clock. A ping without one gets a pong without one.
  EXPECT_EQ(channel->sent[0].timestamp, std::optional<double>(1234.5));
  EXPECT_FALSE(channel->sent[1].timestamp);
  EXPECT_EQ(channel->closes, 0);
}

TEST_F(SessionTest, ClosingTheSessionChannelEndsTheSessionOnce) {
  auto channel = login(devices[0], {"session-v2"});
  // Ending a session raises this number by one, so it shows whether the ending ran once or twice.
  const auto revision = test::inside(*model).mediaRevision();
  channel->close();
  EXPECT_FALSE(model->hasActiveSession());
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision + 1);
  EXPECT_TRUE(test::inside(*model).peers().empty());
  EXPECT_EQ(model->status(), "연결 대기 중");
  // Detaches the close report before the model is told of a peer it does not have. That second
  // report must not end anything again or raise the revision.
  channel->onClose = nullptr;
  test::inside(*model).removePeer(core::Uuid{});  // a report for a peer that is gone
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision + 1);
}

// ---- Displays and control state -----------------------------------------------------

TEST_F(SessionTest, DisplayRefreshKeepsTheChoiceAndRepublishesOnlyOnCountChange) {
  queue.runPending();
  ASSERT_EQ(test::inside(*model).displays().size(), 2u);
  EXPECT_EQ(test::inside(*model).selectedDisplay(), std::optional<std::uint32_t>(1));
  // Counts presence updates from here, after the first list has been published.
  const auto published = rig.presence->updates.size();

  // The same two displays in another order and with other sizes. The model takes over the new
  // list, but the number of displays is unchanged, so nothing is published.
  rig.capture->displayList = {{2, "Display 2", 3840, 2160, std::nullopt}, {1, "Display 1", 1280, 800, 60.0}};
  test::inside(*model).refreshDisplays();
  EXPECT_EQ(test::inside(*model).displays()[0].id, 2u);
  EXPECT_EQ(test::inside(*model).selectedDisplay(), std::optional<std::uint32_t>(1));
  EXPECT_EQ(rig.presence->updates.size(), published);

  // Going from two displays to none is a change of count and is published. The choice stays at
  // display 1, so it holds again should the display come back.
  rig.capture->displayList = {};
  test::inside(*model).refreshDisplays();
  EXPECT_TRUE(test::inside(*model).displays().empty());
  EXPECT_EQ(test::inside(*model).selectedDisplay(), std::optional<std::uint32_t>(1));
  EXPECT_EQ(rig.presence->updates.size(), published + 1);

  // Without the permission nothing changes and no error shows.
  rig.permissions->screen = false;
  test::inside(*model).refreshPermissions();
  // A list the model must not pick up. Without the screen permission it leaves its own list empty,
  // as the refresh before left it.
  rig.capture->displayList = {{5, "Display 5", 800, 600, std::nullopt}};
  bool finished = false;
  // The callback has to run although nothing was read, or a caller waiting for it would hang.
  test::inside(*model).refreshDisplays([&] { finished = true; });
  EXPECT_TRUE(finished);
  EXPECT_TRUE(test::inside(*model).displays().empty());
  EXPECT_FALSE(model->error());
}

TEST(DisplayRefresh, AFailureShowsItsTextAndKeepsTheList) {
  // A capture whose display query can be made to fail. The other methods do as little as the
  // interface allows, but still call their completions so that the model does not wait for them.
  struct FlakyCapture final : ScreenCapturing {
    std::string failure;
    void invalidate() override {}
    void stop(std::function<void()> done) override { done(); }
    void updateExcludedWindows(const std::set<std::uint32_t>&, std::function<void()> done) override {
      done();
    }
    // Hands over a list and an error text together; an empty text means success. On failure the
    // list is empty, and the model must not mistake that for having no displays.
    void displays(std::function<void(std::vector<core::RemoteDisplay>, std::string)> done) override {
      if (failure.empty())
        return done({{1, "Display 1", 1920, 1080, 60.0}, {2, "Display 2", 800, 600, {}}}, {});
      done({}, failure);
    }
    void setOutputs(Outputs) override {}
    void start(const CaptureStartRequest&,
               std::function<void(std::optional<std::string>)> completion) override {
      // A text given to the completion means that the start failed; this test does not start a
      // stream.
      completion(std::string("not used here"));
    }
    void keepSoundReady(bool) override {}
    void holdSound(bool) override {}
    void requestKeyframe() override {}
    void reportDelivery(double) override {}
    std::uint32_t generation() const override { return 0; }
    std::uint32_t displayID() const override { return 0; }
    core::AudioCodec activeAudioCodec() const override { return core::AudioCodec::pcm16; }
  };
  // Uses the rig directly, because SessionTest launches its model in SetUp and the capture has to
  // be put in before that.
  SessionRig s;
  auto capture = std::make_shared<FlakyCapture>();
  s.capture = capture;
  s.launch();
  s.queue.runPending();
  ASSERT_EQ(test::inside(*s.model).displays().size(), 2u);
  // The first query has succeeded, so there is a list of two to keep when this one fails.
  capture->failure = "Selected display is unavailable";
  bool finished = false;
  test::inside(*s.model).refreshDisplays([&] { finished = true; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(s.model->error(), std::optional<std::string>("Selected display is unavailable"));
  EXPECT_EQ(test::inside(*s.model).displays().size(), 2u);
  EXPECT_EQ(test::inside(*s.model).selectedDisplay(), std::optional<std::uint32_t>(1));
}

TEST_F(SessionTest, ControlStateFollowsBothSwitches) {
  model->setAllowControl(false);  // no session: nothing to tell
  model->setAllowControl(true);
  auto channel = login(devices[0], {"session-v2"});
  // Each row holds the owner's switch, the system's permission and the expected result. Control
  // needs both, and each is missing once.
  const std::vector<std::tuple<bool, bool, bool>> cases = {
      {true, false, false}, {true, true, true}, {false, true, false}};
  for (const auto& [allow, granted, expected] : cases) {
    // The permission is changed in the fake, then read by the model, and the owner's switch
    // follows. The last state sent thus reflects both.
    rig.permissions->control = granted;
    test::inside(*model).refreshPermissions();
    model->setAllowControl(allow);
    const auto state = channel->lastOf(Kind::controlState);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->canControl, expected);
    // The device stamps its input with this epoch, so it has to be told the current one whenever
    // control changes; input with an old one is dropped.
    EXPECT_EQ(state->inputEpoch, test::inside(*model).inputEpoch());
  }
}

// ---- Router-mapped endpoint ------------------------------------------------

TEST_F(SessionTest, EndpointChangesAreNumberedAndToldOnlyToADirectSessionDevice) {
  const auto direct = std::string(core::SessionFeatures::directConnectV1);
  auto channel = login(devices[0], {direct});
  const auto ready = channel->lastOf(Kind::ready);
  ASSERT_TRUE(ready && ready->directEndpointState);
  // Numbering starts at 0 with the ready message. The device can then order later states by
  // revision within the same generation.
  EXPECT_EQ(ready->directEndpointState->revision, 0u);
  EXPECT_FALSE(ready->directEndpointState->endpoint);
  const auto generation = ready->directEndpointState->generation;

  // Collects the connectionInfo messages sent so far. Counting them shows a repeated message,
  // which looking at the last one would hide.
  const auto infos = [&] {
    std::vector<core::Message> out;
    for (const auto& message : channel->sent)
      if (message.kind == Kind::connectionInfo) out.push_back(message);
    return out;
  };
  const core::ConnectionEndpoint mapped{"8.8.4.4", 6000};
  struct Step {
    const char* what;
    DirectMappingStatus status;
    std::size_t infoCount;   // connectionInfo messages so far
    std::uint64_t revision;  // the model's revision after the step
    std::optional<core::ConnectionEndpoint> endpoint;
  };
  // Messages and revisions rise together, and just when the published endpoint really changes. A
  // renewed mapping and a second checking change nothing, nor does a private address, which counts
  // as no endpoint while none is published. A new port alone is a change.
  const std::vector<Step> steps = {
      {"first mapping", DirectMappingStatus::mapped(mapped), 1, 1, mapped},
      {"the same mapping renewed", DirectMappingStatus::mapped(mapped), 1, 1, mapped},
      {"checking clears it", DirectMappingStatus::checking(), 2, 2, std::nullopt},
      {"still checking", DirectMappingStatus::checking(), 2, 2, std::nullopt},
      {"a private address is no endpoint", DirectMappingStatus::mapped({"192.168.1.20", 6000}), 2, 2,
       std::nullopt},
      {"mapped again", DirectMappingStatus::mapped(mapped), 3, 3, mapped},
      {"another port", DirectMappingStatus::mapped({"8.8.4.4", 6001}), 4, 4,
       core::ConnectionEndpoint{"8.8.4.4", 6001}},
      {"router gave up", DirectMappingStatus::unavailable("x"), 5, 5, std::nullopt},
  };
  for (const auto& step : steps) {
    rig.mapper->report(step.status);
    const auto sent = infos();
    ASSERT_EQ(sent.size(), step.infoCount) << step.what;
    EXPECT_EQ(test::inside(*model).automaticExternalEndpoint(), step.endpoint) << step.what;
    const auto& last = sent.back();
    ASSERT_TRUE(last.directEndpointState) << step.what;
    EXPECT_EQ(last.directEndpointState->revision, step.revision) << step.what;
    // The generation stays that of the ready message through all steps, so the revisions can be
    // compared with each other.
    EXPECT_EQ(last.directEndpointState->generation, generation) << step.what;
    EXPECT_EQ(last.directEndpointState->endpoint, step.endpoint) << step.what;
    EXPECT_EQ(last.hostID, ready->hostID);
    EXPECT_EQ(last.signalingURL, std::optional<std::string>("https://signal.example.com"));
    // Nothing else rides along.
    EXPECT_FALSE(last.presenceSecret || last.displays || last.capabilities);
  }
  EXPECT_EQ(model->autoExternalStatus(), DirectMappingStatus::unavailable("x"));

  // Switching the setting off while an endpoint is published withdraws it.
  rig.mapper->report(DirectMappingStatus::mapped(mapped));
  // Five messages came from the steps and this mapping makes six, so there is an endpoint to
  // withdraw.
  ASSERT_EQ(infos().size(), 6u);
  model->setAutoExternalEnabled(false);
  ASSERT_EQ(infos().size(), 7u);
  // The withdrawal is a numbered state of its own without an endpoint, so the device drops the
  // address it had.
  EXPECT_EQ(infos().back().directEndpointState->revision, 7u);
  EXPECT_FALSE(infos().back().directEndpointState->endpoint);
  model->setAutoExternalEnabled(true);  // a new request; nothing mapped yet, nothing told
  EXPECT_EQ(infos().size(), 7u);
}

TEST_F(SessionTest, ADeviceWithoutDirectConnectionIsNotToldOfEndpointChanges) {
  auto channel = login(devices[0], {"session-v2"});
  ASSERT_TRUE(channel->lastOf(Kind::ready));
  EXPECT_FALSE(channel->lastOf(Kind::ready)->directEndpointState);
  rig.mapper->report(DirectMappingStatus::mapped({"8.8.4.4", 6000}));
  // The host still takes the mapping over for itself. What depends on the device's capability is
  // just the message about it.
  EXPECT_EQ(test::inside(*model).automaticExternalEndpoint(), (core::ConnectionEndpoint{"8.8.4.4", 6000}));
  EXPECT_FALSE(channel->lastOf(Kind::connectionInfo));
}

}  // namespace
}  // namespace kestrune
