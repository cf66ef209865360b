/*
 * Checks what HostModel does while it is made and when it is let go, together with the settings
 * that launch restores. A test first fills the in-memory store, the settings or the permissions,
 * then calls launch(), because the model reads them during construction. The fakes in the rig
 * record what the model asks of them, such as setting writes, component makers, probes and held
 * activities. Posted work and timers run only when the manual queue is driven, and test::inside()
 * opens internal state that the public interface does not show.
 */
#include <gtest/gtest.h>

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

using test::HostModelRig;
using test::InMemorySecretStore;
using test::ManualMainQueue;

constexpr std::string_view service = core::LocalVault::service;

// The default of 32 bytes is a length the load accepts; a test passes fewer to make the stored
// list invalid.
core::TrustedDevice device(std::uint8_t tag, std::size_t secretBytes = 32) {
  return test::testDevice(tag, "iPad " + std::to_string(tag), secretBytes);
}

// Kept apart from the gtest fixture so that a test can build a fresh one for each row of a table,
// with its own store and settings. The queue is declared first and so outlives the store and the
// rig.
struct Launcher {
  ManualMainQueue queue;
  std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
  HostModelRig rig;

  void storeDevices(const std::vector<core::TrustedDevice>& devices) {
    core::LocalVault(*secrets).save(devices, HostStore::devicesAccount);
  }
  // Each call reads the same secrets, so a second launch finds what the first one saved. The rig's
  // settings and fakes carry over as well.
  std::shared_ptr<HostModel> launch(bool systemIntegration = true, bool loopbackOnly = false) {
    return HostModel::make(queue, rig.parameters(HostStore::live(secrets), systemIntegration, loopbackOnly));
  }
};

// Gives a plain test one Launcher of its own; table tests make more of them inside their loops.
struct LaunchFixture : ::testing::Test, Launcher {};

TEST_F(LaunchFixture, FirstLaunchSavesIdentityAndMasterSecretAndWaitsForADevice) {
  auto model = launch();
  EXPECT_TRUE(test::inside(*model).storageReady());
  EXPECT_TRUE(model->devices().empty());
  const auto identity = core::LocalVault(*secrets).load<core::Uuid>(HostStore::identityAccount);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, test::inside(*model).hostID());
  const auto master = core::LocalVault(*secrets).load<core::Bytes>(HostStore::presenceMasterAccount);
  ASSERT_TRUE(master);
  EXPECT_EQ(master->size(), 32u);
  EXPECT_EQ(test::inside(*model).presenceMasterSecret(), master);
  // Serving is on although no device exists; the status text tells that the model is only waiting.
  EXPECT_TRUE(model->isServing());
  EXPECT_EQ(model->status(), "기기 등록 대기 중");
  // Nothing to serve: no listener was asked for.
  EXPECT_TRUE(rig.listeners.made.empty());
  EXPECT_EQ(model->hostName(), "Test Desk");
  EXPECT_EQ(model->externalPort(), "52781");

  // A second launch keeps the stored identity and secret.
  model.reset();
  // Only the secrets can carry the identity over, since the first model is gone by now.
  auto again = launch();
  EXPECT_EQ(test::inside(*again).hostID(), *identity);
  EXPECT_EQ(test::inside(*again).presenceMasterSecret(), master);
}

TEST_F(LaunchFixture, BadStoredDataFailsTheWholeLoadAndWritesNothing) {
  const auto good = device(1);
  struct Case {
    const char* name;
    std::function<void(Launcher&)> arrange;
  };
  // Each row stores one fault. A good device beside the port 0 endpoint shows that valid data is
  // dropped along with the bad, as the list must come out empty. The 31-byte secret is one byte
  // short of the 32 that a first launch creates.
  const std::vector<Case> cases{
      {"duplicate device",
       [&](Launcher& f) {
         f.storeDevices({good, good});
       }},
      {"short secret", [&](Launcher& f) { f.storeDevices({device(2, 16)}); }},
      {"endpoint port 0",
       [&](Launcher& f) {
         f.storeDevices({good});
         core::LocalVault(*f.secrets)
             .save(core::ConnectionEndpoint{"example.com", 0}, HostStore::externalAccount);
       }},
      {"endpoint without host",
       [&](Launcher& f) {
         core::LocalVault(*f.secrets).save(core::ConnectionEndpoint{"", 5000}, HostStore::externalAccount);
       }},
      {"31-byte master secret",
       [&](Launcher& f) {
         core::LocalVault(*f.secrets).save(core::Bytes(31, 1), HostStore::presenceMasterAccount);
       }},
      {"device list not an array",
       [&](Launcher& f) {
         // Written as raw bytes, past the vault's own encoding: {} is valid JSON, but an object
         // where the list is expected.
         f.secrets->put(std::string(service), "host.devices.v1", core::Bytes{'{', '}'});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher f;
    c.arrange(f);
    // Counted after the fault is stored. A launch that went on would add an identity and a master
    // secret and raise the count.
    const auto itemsBefore = f.secrets->itemCount();
    auto model = f.launch();
    EXPECT_EQ(model->error(), std::optional<std::string>("연결 데이터가 올바르지 않습니다."));
    EXPECT_FALSE(test::inside(*model).storageReady());
    EXPECT_TRUE(model->devices().empty());
    EXPECT_FALSE(test::inside(*model).presenceMasterSecret());
    EXPECT_FALSE(model->isServing());
    EXPECT_EQ(model->status(), "연결 대기가 꺼져 있습니다");
    EXPECT_EQ(f.secrets->itemCount(), itemsBefore);
    EXPECT_FALSE(core::LocalVault(*f.secrets).load<core::Uuid>(HostStore::identityAccount));

    // Serving cannot be started for the rest of the run, and the key is untouched.
    f.rig.settings->writes.clear();
    model->startServing(true);
    EXPECT_FALSE(model->isServing());
    // The error now differs from the one at launch: it names the storage, not the data.
    EXPECT_EQ(model->error(), std::optional<std::string>(HostTexts::storageNotReadyError));
    EXPECT_TRUE(f.rig.settings->writes.empty());
  }
}

TEST_F(LaunchFixture, VaultFailureShowsTheStorageText) {
  // Must come before launch, which reads the store. Only reading fails here, so the error is a
  // storage error built from the status code, not the text for invalid data.
  secrets->failOperation(InMemorySecretStore::Operation::copy, core::SecretStore::interactionNotAllowed);
  auto model = launch();
  EXPECT_FALSE(test::inside(*model).storageReady());
  EXPECT_EQ(model->error(),
            std::optional(core::ConnectError::storage(core::SecretStore::interactionNotAllowed).message()));
  EXPECT_FALSE(model->isServing());
}

TEST_F(LaunchFixture, StoredEndpointFillsTheExternalFields) {
  // Both values differ from a first launch, where the port field shows 52781.
  core::LocalVault(*secrets).save(core::ConnectionEndpoint{"203.0.113.9", 40000}, HostStore::externalAccount);
  auto model = launch();
  ASSERT_TRUE(test::inside(*model).storageReady());
  EXPECT_EQ(model->externalHost(), "203.0.113.9");
  EXPECT_EQ(model->externalPort(), "40000");
}

TEST_F(LaunchFixture, ExplicitlyStoppedKeepsServingOff) {
  // The key has three states: stored true keeps serving off, while stored false and no value both
  // let it start.
  for (const auto& [stored, serves] : std::vector<std::pair<std::optional<bool>, bool>>{
           {true, false}, {false, true}, {std::nullopt, true}}) {
    // A fresh one per row, or the key stored by the row before would still be there when nothing
    // is to be stored.
    Launcher f;
    if (stored) f.rig.settings->values[HostSettingsKeys::explicitlyStopped] = *stored;
    auto model = f.launch();
    EXPECT_EQ(model->isServing(), serves);
    if (!serves) {
      EXPECT_EQ(model->status(), "연결 대기가 꺼져 있습니다");
    }
    // The launch itself never writes the key.
    for (const auto& [key, value] : f.rig.settings->writes)
      EXPECT_NE(key, HostSettingsKeys::explicitlyStopped);
  }
}

TEST_F(LaunchFixture, LaunchWritesTheFourSettingsBackAndRaisesTheEpoch) {
  // Only two keys are stored; the clipboard and speaker settings show the defaults, on and off.
  rig.settings->values[HostSettingsKeys::allowControl] = false;
  rig.settings->values[HostSettingsKeys::allowCurtain] = true;
  auto model = launch();
  EXPECT_FALSE(model->allowControl());
  EXPECT_TRUE(model->allowCurtain());
  EXPECT_TRUE(model->allowClipboard());
  EXPECT_FALSE(model->muteSpeakerDuringAudio());
  // The allowControl assignment moves the epoch even though control is off.
  EXPECT_EQ(test::inside(*model).inputEpoch(), 2u);
  // Keeps the keys in the order written, repeats included, so each must be written exactly once
  // and in this order.
  std::vector<std::string> written;
  for (const auto& [key, value] : rig.settings->writes) written.push_back(key);
  EXPECT_EQ(written, (std::vector<std::string>{"host.allowControl.v1", "host.allowClipboard.v1",
                                               "host.allowCurtain.v1", "host.muteSpeakerDuringAudio.v1"}));
}

TEST_F(LaunchFixture, AccessibilityAtLaunchRaisesTheEpochOnceMore) {
  rig.permissions->control = true;
  auto model = launch();
  EXPECT_TRUE(model->controlAllowed());
  // One more than the 2 of a launch without the permission.
  EXPECT_EQ(test::inside(*model).inputEpoch(), 3u);
}

TEST_F(LaunchFixture, ScreenGrantedAtLaunchProbesOnceAfterConstruction) {
  rig.permissions->screen = true;
  auto model = launch();
  EXPECT_TRUE(rig.probe->pending.empty());  // posted, not run during construction
  queue.runPending();
  ASSERT_EQ(rig.probe->pending.size(), 1u);
  // The state turns to checking when the probe starts and stays there until its callback is
  // called.
  EXPECT_EQ(model->screenProbeState(), ScreenCaptureProbeState::checking());
  // The test gives the answer itself. The entry stays in pending afterwards, so its size counts
  // all probes asked for, and a second probe would make it 2.
  rig.probe->pending.front()(ScreenCaptureProbeState::ready());
  EXPECT_EQ(model->screenProbeState(), ScreenCaptureProbeState::ready());
  queue.advanceSeconds(2.0);  // a heartbeat with the permission unchanged probes nothing new
  EXPECT_EQ(rig.probe->pending.size(), 1u);
}

TEST_F(LaunchFixture, SystemIntegrationDecidesWhichComponentsExist) {
  struct Case {
    bool systemIntegration;
    bool loopbackOnly;
    std::set<std::string> made;
  };
  // The expected sets are joined from three groups: two makers run in each case, eight more need
  // system integration, and the last three also need a model that is not limited to loopback. The
  // rows therefore expect 13, 10 and 2 makers.
  const std::set<std::string> always{"tailscale", "updateDownloader"};
  const std::set<std::string> system{
      "inputSourceController", "curtainController", "captureProbe", "updateChecker",
      "permissions",           "sleepInhibitor",    "loginItem",    "systemEvents"};
  const std::set<std::string> reachability{"mapper", "signalingResponder", "presencePublisher"};
  auto join = [](std::initializer_list<std::set<std::string>> sets) {
    std::set<std::string> all;
    for (const auto& s : sets) all.insert(s.begin(), s.end());
    return all;
  };
  for (const auto& c : std::vector<Case>{{true, false, join({always, system, reachability})},
                                         {true, true, join({always, system})},
                                         {false, false, always}}) {
    // Reads as two digits in a failure: "10" is system integration without the loopback limit.
    SCOPED_TRACE(std::to_string(c.systemIntegration) + std::to_string(c.loopbackOnly));
    Launcher f;
    // Stored as on in every row, yet without system integration keepAwake() must report false and
    // nothing may be held.
    f.rig.settings->values[HostSettingsKeys::keepAwake] = true;
    auto model = f.launch(c.systemIntegration, c.loopbackOnly);
    std::set<std::string> made;
    for (const auto& [name, count] : f.rig.makerCalls) {
      // Asking twice for the same component would be a failure even though the set of names would
      // look right.
      EXPECT_EQ(count, 1) << name;
      made.insert(name);
    }
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(test::inside(*model).hasHeartbeat(), c.systemIntegration);
    EXPECT_TRUE(test::inside(*model).hasAdaptationTimer());
    EXPECT_EQ(test::inside(*model).observerCount(), c.systemIntegration ? 6u : 0u);
    EXPECT_EQ(model->keepAwake(), c.systemIntegration);
    EXPECT_EQ(test::inside(*model).holdsKeepAwake(), c.systemIntegration);
    EXPECT_EQ(test::inside(*model).mapper() != nullptr, c.systemIntegration && !c.loopbackOnly);
  }
}

TEST_F(LaunchFixture, GivenComponentsAreUsedWithoutSystemIntegration) {
  auto parameters = rig.parameters(HostStore::live(secrets), false, false);
  auto givenMapper = std::make_shared<test::FakePortMapper>();
  // Without system integration no mapper would be made, so the one the model holds can only be
  // this one. Its maker must not run at all.
  parameters.mapper = givenMapper;
  auto model = HostModel::make(queue, std::move(parameters));
  EXPECT_EQ(test::inside(*model).mapper(), givenMapper);
  EXPECT_EQ(rig.makerCalls.count("mapper"), 0u);
}

TEST_F(LaunchFixture, EqualAssignmentsNotifyNobodyButStillRunTheirEffects) {
  auto model = launch();
  std::vector<HostField> told;
  model->addObserver([&](HostField field) { told.push_back(field); });
  // Launch writes settings too; clearing leaves only the writes of the calls below.
  rig.settings->writes.clear();

  model->setAllowClipboard(true);  // unchanged
  model->setKeepAwake(true);       // unchanged
  model->setAllowCurtain(false);   // unchanged
  EXPECT_TRUE(told.empty());
  // Three writes and no notification: storing the value and telling observers are separate steps,
  // and only the second depends on a change.
  ASSERT_EQ(rig.settings->writes.size(), 3u);
  EXPECT_EQ(rig.settings->writes[0], (std::pair<std::string, bool>{"host.allowClipboard.v1", true}));
  EXPECT_EQ(rig.curtain->deactivations.back(), false);  // the curtain is still told to go down

  const auto epoch = test::inside(*model).inputEpoch();
  model->setAllowControl(true);  // unchanged setting, but the epoch always moves
  EXPECT_EQ(test::inside(*model).inputEpoch(), epoch + 1);
  // The setting's own field is absent because its value stayed the same; only the epoch moved.
  EXPECT_EQ(told, std::vector<HostField>{HostField::inputEpoch});

  told.clear();
  model->setAllowClipboard(false);
  EXPECT_EQ(told, std::vector<HostField>{HostField::allowClipboard});
}

TEST_F(LaunchFixture, KeepAwakeHoldsOneActivityAtMost) {
  // Keep-awake is on by default, so without this the launch would already hold an activity and the
  // counts below would be off by one.
  rig.settings->values[HostSettingsKeys::keepAwake] = false;
  auto model = launch();
  EXPECT_EQ(rig.sleep->live, 0);
  model->setKeepAwake(true);
  model->setKeepAwake(true);
  // begun counts every start and live what is held now. Both must be 1, so the second call neither
  // starts another activity nor replaces the first.
  EXPECT_EQ(rig.sleep->begun, 1);
  EXPECT_EQ(rig.sleep->live, 1);
  model->setKeepAwake(false);
  EXPECT_EQ(rig.sleep->live, 0);
  EXPECT_FALSE(test::inside(*model).holdsKeepAwake());
  model->setKeepAwake(true);
  // The end of the app releases the activity and stops serving while the model itself still
  // exists.
  rig.events->fire(SystemEvents::Event::willTerminate);
  EXPECT_EQ(rig.sleep->live, 0);
  EXPECT_FALSE(model->isServing());
}

TEST_F(LaunchFixture, AddressChangesRepublishPresenceOnlyWhenServingWithDevices) {
  // Without a device no listener would be asked for, and the steps below need one that reports
  // ready.
  storeDevices({device(1)});
  auto model = launch();
  auto listener = rig.listeners.last();
  ASSERT_TRUE(listener);
  listener->report(NetworkListener::State::ready);
  const auto before = rig.presence->updates.size();
  test::inside(*model).setAddress(model->address());  // same text: no republish
  EXPECT_EQ(rig.presence->updates.size(), before);
  // Typed one key at a time: presence follows once the text rests, with the whole address.
  for (const char* typed : {"10.", "10.0.0", "10.0.0.8"}) {
    test::inside(*model).setAddress(typed);
    // Half the delay passes after each text. That makes one and a half delays in all, but every
    // new text starts the wait again, so nothing has been published by the end of the loop.
    queue.advanceSeconds(HostModel::presenceRefreshDelaySeconds / 2);
  }
  EXPECT_EQ(rig.presence->updates.size(), before);
  // The full delay now passes after the last text, and the three edits give a single update.
  queue.advanceSeconds(HostModel::presenceRefreshDelaySeconds);
  ASSERT_EQ(rig.presence->updates.size(), before + 1);
  EXPECT_EQ(rig.presence->updates.back().lanEndpoints.front().host, "10.0.0.8");
  // The first call returns a function and the second runs it, giving the address as it stands now.
  const auto candidates = test::inside(*model).p2pCandidates()();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], (SignalingCandidate{SignalingCandidateKind::lan, "10.0.0.8"}));
}

TEST_F(LaunchFixture, TeardownLetsGoOfEverythingItHeld) {
  storeDevices({device(1)});
  auto model = launch();
  // Holding the listener here lets the test read its cancelled flag once the model is gone.
  auto listener = rig.listeners.last();
  listener->report(NetworkListener::State::ready);
  ASSERT_EQ(rig.sleep->live, 1);
  ASSERT_EQ(rig.events->liveCount(), 6u);
  ASSERT_GT(queue.scheduledCount(), 0u);  // heartbeat and adaptation tick
  // Granted just before the end: a heartbeat that outlived the model would
  // refresh the permissions and start a probe.
  rig.permissions->screen = true;
  // Expiry shows that no timer, observer or posted task keeps the model alive through a strong
  // reference.
  std::weak_ptr<HostModel> weak = model;
  model.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rig.sleep->live, 0);
  EXPECT_EQ(rig.events->liveCount(), 0u);
  EXPECT_TRUE(listener->cancelled);
  // The rig still holds the mapper, so the callback must be cleared or it could call into a model
  // that no longer exists.
  EXPECT_FALSE(rig.mapper->onChange);
  EXPECT_EQ(rig.curtain->deactivations.back(), false);
  // Longer than the 2 seconds that cover a heartbeat in the probe test, so a surviving one would
  // have fired and left a pending probe.
  queue.advanceSeconds(5);
  EXPECT_TRUE(rig.probe->pending.empty());
  EXPECT_EQ(queue.scheduledCount(), 0u);  // no timer of the model is left behind
}

}  // namespace
}  // namespace kestrune
