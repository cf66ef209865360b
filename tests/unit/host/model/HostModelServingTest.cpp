/*
 * Drives a HostModel through opening, losing, stopping and resuming its listener, and checks what
 * each change does to peers, sessions, presence, port mapping and local advertising. A test saves
 * devices in the vault, makes the model, and then plays the outside world by reporting listener
 * states, offering channels and firing system events on the fakes. Time moves only when the manual
 * queue is advanced, which is how deadlines and the delay before a new listener are reached.
 * Results are read from the model's public state, from what the fakes recorded, and through
 * test::inside for state such as the peer table. The model must exist before a listener can be
 * asked for, because making it is what opens one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/TestDevice.hpp"

namespace kestrune {
namespace {

// Sets just the three fields these tests need and leaves the rest at their defaults, so two calls
// with the same arguments give manifests that compare equal.
MacReleaseManifest releaseOf(std::string version, std::int64_t build, std::string sha256) {
  MacReleaseManifest manifest;
  manifest.version = std::move(version);
  manifest.build = build;
  manifest.sha256 = std::move(sha256);
  return manifest;
}

using State = NetworkListener::State;
using Phase = TrustedListener::Phase;

core::TrustedDevice device(std::uint8_t tag) {
  return test::testDevice(tag, "Phone");
}

// Kept apart from the gtest class so that a test can also create it as a plain local object, with
// its own queue, rig and model for each round of a loop.
struct ServingFixtureBase {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  // Comes after the queue and rig so that it is released before them.
  std::shared_ptr<HostModel> model;

  // Saves the devices before making the model, which opens its listener while being made. Anything
  // that should affect that first listener, such as a refused port, has to be set on the rig
  // beforehand.
  void launch(std::vector<core::TrustedDevice> devices = {device(1)}) {
    core::LocalVault(*secrets).save(devices, HostStore::devicesAccount);
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
  }
  // The newest listener. Following a stop and start this is still the cancelled one until the
  // queue has advanced far enough for its successor to be made.
  std::shared_ptr<test::FakeNetworkListener> listener() { return rig.listeners.last(); }
};

struct ServingFixture : ::testing::Test, ServingFixtureBase {
  void TearDown() override { rig.detachJournals(); }
};

TEST_F(ServingFixture, LaunchOpensOneKeyPerDeviceAndGoesReady) {
  launch({device(1), device(2)});
  EXPECT_EQ(model->status(), "연결 포트를 여는 중");
  ASSERT_EQ(rig.listeners.keyTables.size(), 1u);
  // One table is recorded for the one listener opened, and it holds a key for each of the two
  // saved devices.
  EXPECT_EQ(rig.listeners.keyTables[0].size(), 2u);
  EXPECT_EQ(rig.listeners.binds[0], (std::pair<std::uint16_t, bool>{52781, false}));
  listener()->report(State::ready);
  EXPECT_EQ(model->listenerPhase(), Phase::ready);
  EXPECT_EQ(model->status(), "연결 대기 중");
  // Comparing the whole list shows both that the mapper got the listener's port and that it was
  // started just once.
  EXPECT_EQ(rig.mapper->starts, std::vector<std::uint16_t>{52781});
  EXPECT_EQ(rig.responder->starts, 1);
  EXPECT_EQ(rig.presence->updates.size(), 1u);
}

TEST_F(ServingFixture, WaitingForTheNetworkTakesReachabilityDown) {
  launch();
  listener()->report(State::ready);
  listener()->report(State::waiting);
  EXPECT_EQ(model->status(), "네트워크 대기 중");
  // The model has taken its handler off the mapper, so a mapping result that arrives while the
  // network is away has nowhere to go.
  EXPECT_FALSE(rig.mapper->onChange);
  EXPECT_EQ(rig.presence->stops.size(), 1u);
  // The stop carries a last record, and that record must be present before its state can be read.
  ASSERT_TRUE(rig.presence->stops.back());
  EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::offline);
  // The session end leaves the waiting text alone.
  model->endSession();
  EXPECT_EQ(model->status(), "네트워크 대기 중");
}

TEST_F(ServingFixture, BusyPortStopsServingWithThePortNamed) {
  // Set before launch because the port is opened while the model is being made.
  rig.listeners.refuse = true;
  launch();
  EXPECT_FALSE(model->isServing());
  EXPECT_EQ(model->status(), "연결 포트를 열지 못했습니다");
  EXPECT_EQ(model->error(), std::optional<std::string>(
                                "연결 포트를 열 수 없습니다. 다른 앱이 포트 52781를 사용하는지 확인하세요."));
  EXPECT_EQ(model->listenerPhase(), Phase::failed);
  EXPECT_EQ(model->tailscale()->actionMessage(), model->error());
  // A busy port is not the owner's choice, so nothing is stored that would pass for one. The check
  // uses count because indexing the map would insert the key.
  EXPECT_FALSE(rig.settings->values.count(HostSettingsKeys::explicitlyStopped));
  ASSERT_FALSE(rig.presence->stops.empty());
  EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::offline);
}

TEST_F(ServingFixture, ListenerFailingLaterAlsoStopsServing) {
  launch();
  listener()->report(State::ready);
  // Here the port opened and was lost afterwards; the outcome is the same status as when the port
  // is refused at launch.
  listener()->report(State::failed);
  EXPECT_FALSE(model->isServing());
  EXPECT_EQ(model->status(), "연결 포트를 열지 못했습니다");
}

TEST_F(ServingFixture, OwnerStopAndStartRecordTheChoice) {
  launch();
  listener()->report(State::ready);
  // The first argument marks the stop as the owner's, which is what writes the setting; the tests
  // that pass false leave it unwritten.
  model->stop(true, HostAvailabilityState::offline, false);
  EXPECT_EQ(rig.settings->values[HostSettingsKeys::explicitlyStopped], true);
  EXPECT_FALSE(model->isServing());
  EXPECT_EQ(model->status(), "연결 대기가 꺼져 있습니다");
  EXPECT_EQ(model->listenerPhase(), Phase::stopped);
  EXPECT_TRUE(listener()->cancelled);

  model->startServing(true);
  EXPECT_EQ(rig.settings->values[HostSettingsKeys::explicitlyStopped], false);
  // Serving is true from the moment it is asked for, although no new listener exists yet.
  EXPECT_TRUE(model->isServing());
  // The new listener waits for the old one to retire.
  EXPECT_EQ(rig.listeners.made.size(), 1u);
  queue.advanceSeconds(1.0);
  EXPECT_EQ(rig.listeners.made.size(), 2u);

  // Starting again while serving only records the choice.
  rig.settings->writes.clear();
  model->startServing(true);
  EXPECT_EQ(rig.listeners.made.size(), 2u);
  EXPECT_EQ(rig.settings->writes.size(), 1u);
}

TEST_F(ServingFixture, SleepAndLockStopWithoutRecordingTheChoice) {
  for (auto [event, availability] :
       {std::pair{SystemEvents::Event::willSleep, HostAvailabilityState::likelySleeping},
        std::pair{SystemEvents::Event::screenLocked, HostAvailabilityState::offline}}) {
    // Each event gets a fresh model, since the first one stops serving and would leave nothing for
    // the second to stop.
    ServingFixtureBase f;
    f.launch();
    f.listener()->report(State::ready);
    f.rig.events->fire(event);
    EXPECT_FALSE(f.model->isServing());
    // The absent key is what tells a stop by the system from one by the owner.
    EXPECT_FALSE(f.rig.settings->values.count(HostSettingsKeys::explicitlyStopped));
    ASSERT_TRUE(f.rig.presence->stops.back());
    // Sleep is published as likelySleeping, whereas a locked screen is published as plain offline.
    EXPECT_EQ(f.rig.presence->stops.back()->state, availability);
  }
}

TEST_F(ServingFixture, StopClosesEveryPeerAndEmptiesTheTable) {
  launch();
  listener()->report(State::ready);
  auto a = std::make_shared<test::FakeChannel>();
  auto b = std::make_shared<test::FakeChannel>();
  listener()->offer({a, "192.168.1.5"});
  listener()->offer({b, "203.0.113.7"});
  ASSERT_EQ(test::inside(*model).peers().size(), 2u);
  EXPECT_TRUE(a->started);
  // The queue has not moved since the offer, so its present time is still the moment the peer was
  // accepted, and the deadline lies ten seconds later.
  EXPECT_EQ(test::inside(*model).peers().begin()->second.deadline, queue.now() + core::seconds(10));
  model->stop(false, HostAvailabilityState::offline, false);
  EXPECT_TRUE(test::inside(*model).peers().empty());
  // Exactly one close each: emptying the table must not close a channel again when its own close
  // is reported.
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

TEST_F(ServingFixture, PeersThatDoNotAuthenticateInTimeAreDropped) {
  launch();
  listener()->report(State::ready);
  auto channel = std::make_shared<test::FakeChannel>();
  listener()->offer({channel, "192.168.1.5"});
  queue.advanceSeconds(8.0);  // four heartbeats: pings only
  EXPECT_EQ(test::inside(*model).peers().size(), 1u);
  EXPECT_FALSE(channel->sent.empty());
  EXPECT_EQ(channel->sent.back().kind, core::MessageKind::ping);
  // This brings the clock to 8 + 2 = 10 seconds, the deadline itself, so a peer is dropped on
  // reaching it and not only after passing it.
  queue.advanceSeconds(2.0);
  EXPECT_TRUE(test::inside(*model).peers().empty());
  EXPECT_EQ(channel->closes, 1);
}

TEST_F(ServingFixture, AdmissionRefusesAThirdConnectionFromOneHost) {
  launch();
  listener()->report(State::ready);
  std::vector<std::shared_ptr<test::FakeChannel>> channels;
  for (int i = 0; i < 3; ++i) {
    channels.push_back(std::make_shared<test::FakeChannel>());
    listener()->offer({channels.back(), "192.168.1.5"});
  }
  // The first two connections from the address stay; refusing the third does not cost either of
  // them its place.
  EXPECT_EQ(test::inside(*model).peers().size(), 2u);
  EXPECT_EQ(channels[2]->closes, 1);
  // A refused channel is closed without being started, so it never gets as far as exchanging
  // messages.
  EXPECT_FALSE(channels[2]->started);
}

TEST_F(ServingFixture, EndOfSessionRunsInOrderAndResumesAfterTheEngineStopped) {
  launch();
  listener()->report(State::ready);
  auto channel = std::make_shared<test::FakeChannel>();
  listener()->offer({channel, "192.168.1.5"});
  ASSERT_EQ(test::inside(*model).peers().size(), 1u);
  const auto peerID = test::inside(*model).peers().begin()->first;
  // Makes the peer the active session directly, without going through authentication, as only the
  // end of the session matters here.
  test::inside(*model).activateSession(peerID, {});
  ASSERT_TRUE(model->hasActiveSession());
  rig.curtain->active = true;

  // The fakes, the channel and the observer all write to this one list, which makes the order
  // between them comparable.
  std::vector<std::string> journal;
  rig.capture->journal = &journal;
  rig.curtain->journal = &journal;
  rig.inputSources->journal = &journal;
  // The model's own handler is kept and called from the replacement; without it the peer would
  // remain in the table after the close.
  const auto closeHandler = channel->onClose;
  channel->onClose = [&journal, closeHandler](const std::string& reason) {
    journal.push_back("channel.close");
    if (closeHandler) closeHandler(reason);
  };
  // An update held back during the session, which should surface only once the session is over.
  rig.updateChecker->deferred = releaseOf("2.0", 20, "AB");
  bool recording = true;
  model->addObserver([&](HostField field) {
    if (!recording) return;
    // The notification names only the field, so the model is asked for its present state to tell a
    // start from an end.
    if (field == HostField::active)
      journal.push_back(model->hasActiveSession() ? "active.set" : "active.cleared");
    if (field == HostField::mediaRevision) journal.push_back("mediaRevision.raised");
    if (field == HostField::updateState) journal.push_back("update.available");
  });
  const auto revision = test::inside(*model).mediaRevision();
  model->endSession();
  // The channel's close removes the peer after the session was cleared, so it
  // does not end a session a second time.
  EXPECT_EQ(journal, (std::vector<std::string>{"active.cleared", "mediaRevision.raised", "curtain.deactivate",
                                               "inputSources.stopObserving", "capture.invalidate",
                                               "channel.close", "update.available", "capture.stop"}));
  EXPECT_EQ(model->status(), "연결 대기 중");
  // Raised once for the whole ending, not once for each step of it.
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision + 1);
  EXPECT_TRUE(test::inside(*model).peers().empty());
  EXPECT_EQ(model->updateState(), (UpdateState{UpdateState::Available{releaseOf("2.0", 20, "AB")}}));
  // The capture stop has been requested but not completed, and the media task lasts until
  // finishStops lets it complete.
  EXPECT_TRUE(test::inside(*model).hasMediaTask());
  // A second end while the engine still stops starts no second task.
  model->endSession();
  EXPECT_EQ(rig.capture->pendingStops.size(), 1u);
  rig.capture->finishStops();
  EXPECT_FALSE(test::inside(*model).hasMediaTask());
  // The journal and the observer end with this test, before the model's teardown would use them.
  recording = false;
  model.reset();
  // The fakes belong to the fixture and outlive the local journal, so their pointers to it are
  // cleared before it goes out of scope.
  rig.capture->journal = nullptr;
  rig.curtain->journal = nullptr;
  rig.inputSources->journal = nullptr;
}

// Stopping with no session touches nothing a session would have to give back:
// the engine, the media revision and the update held back for a session.
TEST_F(ServingFixture, StopWithoutASessionRunsNoSessionEnd) {
  launch();
  listener()->report(State::ready);
  std::vector<std::string> journal;
  rig.capture->journal = &journal;
  rig.updateChecker->deferred = releaseOf("2.0", 20, "AB");
  const auto revision = test::inside(*model).mediaRevision();
  // Taken just before the stop, so that any invalidation during launch does not count against it.
  const auto invalidations = rig.capture->invalidations;
  model->stop(false, HostAvailabilityState::offline, false);
  EXPECT_EQ(rig.capture->invalidations, invalidations);
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(test::inside(*model).mediaRevision(), revision);
  // Still held back: only the end of a session releases it, and none took place.
  EXPECT_TRUE(rig.updateChecker->deferred);
  EXPECT_FALSE(test::inside(*model).hasMediaTask());
  EXPECT_EQ(model->status(), "연결 대기가 꺼져 있습니다");
}

TEST_F(ServingFixture, PortMappingFollowsTheSettingAndDropsStaleResults) {
  launch();
  listener()->report(State::ready);
  ASSERT_EQ(rig.mapper->starts.size(), 1u);
  rig.mapper->report(DirectMappingStatus::mapped({"198.51.100.4", 6000}));  // documentation range: not public
  // A mapping that succeeded but gave an address outsiders cannot reach is shown as unavailable
  // and not as mapped.
  EXPECT_EQ(model->autoExternalStatus(), DirectMappingStatus::unavailable(HostTexts::mappingNotPublicText));
  rig.mapper->report(DirectMappingStatus::mapped({"8.8.4.4", 6000}));
  EXPECT_EQ(test::inside(*model).automaticExternalEndpoint(), (core::ConnectionEndpoint{"8.8.4.4", 6000}));
  // A copy of the handler taken while the mapping is live. Calling it after the setting is off
  // plays a result that was already on its way, which the model must ignore.
  auto stale = rig.mapper->onChange;
  model->setAutoExternalEnabled(false);
  EXPECT_EQ(model->autoExternalStatus(), DirectMappingStatus::idle());
  EXPECT_FALSE(test::inside(*model).automaticExternalEndpoint());
  stale(DirectMappingStatus::mapped({"8.8.4.4", 6000}));  // an earlier request's result
  EXPECT_FALSE(test::inside(*model).automaticExternalEndpoint());
  model->setAutoExternalEnabled(true);
  // Switching the setting back on while the listener is ready asks the mapper again, without a
  // restart of serving.
  EXPECT_EQ(rig.mapper->starts.size(), 2u);
}

TEST_F(ServingFixture, NoMapperShowsUnavailableOrIdle) {
  // launch() has no way to pass the two extra flags, so the same steps are written out here.
  core::LocalVault(*secrets).save(std::vector{device(1)}, HostStore::devicesAccount);
  model = HostModel::make(queue, rig.parameters(HostStore::live(secrets), true, true));
  model->setAutoExternalEnabled(true);
  EXPECT_EQ(model->autoExternalStatus(), DirectMappingStatus::unavailable(HostTexts::mappingUnavailableText));
  model->setAutoExternalEnabled(false);
  EXPECT_EQ(model->autoExternalStatus(), DirectMappingStatus::idle());
  // The second value of the bind is false in a default launch and true with these parameters.
  EXPECT_EQ(rig.listeners.binds[0].second, true);
}

TEST_F(ServingFixture, CandidatesKeepOnlyUsableAddresses) {
  launch();
  listener()->report(State::ready);
  // Fetched before any mapping is known and called twice below: the provider reads the model's
  // state at each call and not when it is handed out.
  auto provider = test::inside(*model).p2pCandidates();
  rig.mapper->report(DirectMappingStatus::mapped({"8.8.4.4", 6000}));
  EXPECT_EQ(provider(), (std::vector<SignalingCandidate>{{SignalingCandidateKind::upnp, "8.8.4.4"},
                                                         {SignalingCandidateKind::lan, "192.168.1.20"}}));
  // With no local address the lan entry is left out altogether, not listed with an empty one.
  test::inside(*model).setAddress("");
  EXPECT_EQ(provider(), (std::vector<SignalingCandidate>{{SignalingCandidateKind::upnp, "8.8.4.4"}}));
}

TEST_F(ServingFixture, SignalingURLFollowsTheServerPolicy) {
  launch();
  for (const auto& [url, accepted] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{"wss://signal.example.com", true},
                                                                {"ws://127.0.0.1:8080", false},
                                                                {"", false},
                                                                {std::nullopt, false}}) {
    // The address is read anew at each call, so one launched model serves all four cases. Only the
    // wss address passes; plain ws is refused even on the loopback address, and an empty or absent
    // one gives no URL.
    rig.signalingURL = url;
    EXPECT_EQ(test::inside(*model).signalingURL().has_value(), accepted) << url.value_or("none");
  }
}

TEST_F(ServingFixture, NATBehaviourRepublishesOnlyOnChange) {
  launch();
  listener()->report(State::ready);
  // Becoming ready has already published, so the test counts from here: the first symmetric report
  // is a change and adds one update, the repeat adds none.
  const auto before = rig.presence->updates.size();
  rig.responder->onNATBehavior(NATMappingBehavior::symmetric);
  rig.responder->onNATBehavior(NATMappingBehavior::symmetric);
  EXPECT_EQ(rig.presence->updates.size(), before + 1);
  EXPECT_EQ(model->natBehavior(), NATMappingBehavior::symmetric);
}

TEST_F(ServingFixture, P2PChannelsAreRefusedUntilSessionsExist) {
  launch();
  listener()->report(State::ready);
  auto channel = std::make_shared<test::FakeChannel>();
  // The id is that of device 9, while the launch saved only device 1, so no saved device stands
  // behind this channel.
  rig.responder->onIncomingChannel(channel, device(9).id);
  EXPECT_EQ(channel->closes, 1);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Ties each advertisement to the life of the object it returns, so that live shows how many are in
// force now and requests how many were ever asked for.
class RecordingAdvertiser final : public ServiceAdvertising {
 public:
  struct Live final : Advertisement {
    Live(std::string name, int& count) : name_(std::move(name)), count_(count) { ++count_; }
    ~Live() override { --count_; }
    std::string instanceName() const override { return name_; }
    std::string name_;
    // Refers to the advertiser's own counter, so the advertiser has to outlive every advertisement
    // it hands out.
    int& count_;
  };
  std::vector<std::tuple<std::string, std::string, std::uint16_t>> requests;
  int live = 0;
  std::unique_ptr<Advertisement> advertise(const std::string& name, const std::string& type,
                                           std::uint16_t port) override {
    requests.emplace_back(name, type, port);
    return std::make_unique<Live>(name, live);
  }
};

TEST_F(ServingFixture, TheListenerIsAdvertisedWhileReadyUnderTheHostIdentity) {
  core::LocalVault(*secrets).save(std::vector{device(1)}, HostStore::devicesAccount);
  auto advertiser = std::make_shared<RecordingAdvertiser>();
  auto parameters = rig.parameters(HostStore::live(secrets));
  // The advertiser has to be in the parameters before the model is made, which is why launch() is
  // not used.
  parameters.advertiser = advertiser;
  model = HostModel::make(queue, std::move(parameters));
  EXPECT_TRUE(advertiser->requests.empty());  // not before the port is bound
  listener()->report(State::ready);
  ASSERT_EQ(advertiser->requests.size(), 1u);
  // These names refer into the advertiser's list and hold only while no further request is added
  // to it.
  const auto& [name, type, port] = advertiser->requests[0];
  std::string expected = "kr-" + test::inside(*model).hostID().uuidString();
  // The identity's text is lowered before comparing. The lambda takes unsigned char because
  // tolower is undefined for negative values.
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(name, expected);
  // Three characters of prefix and the 36 of a UUID's text.
  EXPECT_EQ(name.size(), 39u);
  EXPECT_EQ(type, "_kestrune._tcp");
  EXPECT_EQ(port, 52781);
  EXPECT_EQ(advertiser->live, 1);
  model->stop(false, HostAvailabilityState::offline, false);
  // Stopping must destroy the advertisement object, not merely cancel the listener, or the service
  // would go on being announced.
  EXPECT_EQ(advertiser->live, 0);
}

}  // namespace
}  // namespace kestrune
