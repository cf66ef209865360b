/*
 * Checks how HostModel accepts, stores and applies the address used from outside the local
 * network. A test first calls launch(), then either types an endpoint by hand, applies a Tailscale
 * address, or starts enableExternalAccess(). That last flow waits for the fake runner, which
 * answer() completes, then saves the address and waits for the listener. Time moves only when the
 * test advances the queue, so a test decides whether the listener's report or the time limit comes
 * first.
 */
#include <gtest/gtest.h>

#include "core/trust/LocalVault.hpp"
#include "host/model/ExternalAddressTexts.hpp"
#include "host/model/HostModel.hpp"
#include "host/reach/TailscaleStatus.hpp"
#include "tests/support/fakes/FakeTailscaleRunner.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using State = NetworkListener::State;
using Texts = ExternalAddressTexts;

// The secret has 32 bytes because the load refuses a shorter one, which would leave the storage
// not ready and block the saves under test.
core::TrustedDevice device() {
  core::TrustedDevice d;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 7;
  d.id = core::Uuid(bytes);
  d.name = "Phone";
  d.secret = core::Bytes(32, 7);
  return d;
}

std::string running(const std::string& address) {
  return R"({"BackendState":"Running","Self":{"ID":"n","Online":true,"TailscaleIPs":[")" + address +
         R"("]}})";
}

// Member order matters. tailscale is built from queue and runner, so both must be declared above
// it, and the model, declared last, is destroyed before everything it uses.
struct ExternalAddressFixture : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<test::FakeTailscaleRunner> runner = std::make_shared<test::FakeTailscaleRunner>();
  std::shared_ptr<TailscaleStatus> tailscale = TailscaleStatus::make(queue, runner);
  std::shared_ptr<HostModel> model;

  // Devices are saved before the model is made, because the model loads them during construction.
  // An empty list skips the save, leaving no device entry in the store at all.
  void launch(std::vector<core::TrustedDevice> devices = {device()}) {
    if (!devices.empty()) core::LocalVault(*secrets).save(devices, HostStore::devicesAccount);
    auto parameters = rig.parameters(HostStore::live(secrets));
    // The model shares this object with the test, which reads the flow's outcome from its
    // actionMessage().
    parameters.tailscale = tailscale;
    model = HostModel::make(queue, std::move(parameters));
  }
  // Reads the store itself rather than the model, so a value the model only keeps in memory does
  // not pass as saved.
  std::optional<core::ConnectionEndpoint> saved() {
    return core::LocalVault(*secrets).load<core::ConnectionEndpoint>(HostStore::externalAccount);
  }
  // Completing the request is not enough: the queue has to run before the model acts on the
  // answer. The assertion ends only this helper, not the calling test.
  void answer(const std::string& json) {
    ASSERT_FALSE(runner->pending.empty());
    runner->completeWithStatus(json);
    queue.runPending();
  }
};

TEST_F(ExternalAddressFixture, ManualEndpointIsCheckedTrimmedAndSaved) {
  launch();
  struct Case {
    const char* host;
    const char* port;
    std::optional<core::ConnectionEndpoint> expected;
  };
  // Ports 80 and 65535 pass, while 0 and 65536 fall just outside the range. "+80" is read as 80,
  // yet " 80" is refused: blanks are trimmed from the host but not from the port. A host with a
  // scheme or a path is refused too.
  const std::vector<Case> cases = {
      {"  home.example.net \n", "80", core::ConnectionEndpoint{"home.example.net", 80}},
      {"203.0.113.9", "+80", core::ConnectionEndpoint{"203.0.113.9", 80}},
      {"203.0.113.9", "65535", core::ConnectionEndpoint{"203.0.113.9", 65535}},
      {"203.0.113.9", "0", std::nullopt},
      {"203.0.113.9", "65536", std::nullopt},
      {"203.0.113.9", "-1", std::nullopt},
      {"203.0.113.9", " 80", std::nullopt},
      {"203.0.113.9", "", std::nullopt},
      {"https://home.example.net", "80", std::nullopt},
      {"home.example.net/x", "80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " : " + c.port);
    const auto before = saved();
    model->setExternalHost(c.host);
    model->setExternalPort(c.port);
    model->saveManualExternalEndpoint();
    if (c.expected) {
      EXPECT_EQ(model->externalStatus(), std::optional<std::string>(Texts::manualSaved));
      EXPECT_EQ(model->externalEndpoint(), c.expected);
      EXPECT_EQ(saved(), c.expected);
      // The field itself takes the trimmed host, not the text as typed.
      EXPECT_EQ(model->externalHost(), c.expected->host);
    } else {
      EXPECT_EQ(model->externalStatus(), std::optional<std::string>(Texts::invalidManual));
      EXPECT_EQ(saved(), before) << "a refused endpoint changes nothing stored";
    }
  }
  // An empty host removes the saved endpoint, whatever the port says.
  model->setExternalHost("   ");
  model->setExternalPort("nonsense");
  model->saveManualExternalEndpoint();
  EXPECT_EQ(model->externalStatus(), std::optional<std::string>(Texts::manualRemoved));
  EXPECT_FALSE(model->externalEndpoint());
  EXPECT_FALSE(saved());
}

TEST_F(ExternalAddressFixture, NothingIsSavedWithoutStorage) {
  // Set before launch, because the storage is read while the model is made and storageReady() is
  // settled there.
  secrets->failOperation(test::InMemorySecretStore::Operation::copy,
                         core::SecretStore::interactionNotAllowed);
  launch({});
  ASSERT_FALSE(test::inside(*model).storageReady());
  model->setExternalHost("203.0.113.9");
  model->saveManualExternalEndpoint();
  EXPECT_EQ(model->error(), std::optional<std::string>(Texts::storageNotReady));
  // This address is in the accepted range, so it is the storage that refuses it; the status text
  // is the same as for a wrong address.
  EXPECT_FALSE(model->applyExternalAddress("100.64.0.1"));
  EXPECT_EQ(model->externalStatus(), std::optional<std::string>(Texts::invalidTailscale));
}

TEST_F(ExternalAddressFixture, OnlyATailscaleAddressIsApplied) {
  launch();
  for (const char* refused : {"100.63.0.1", "100.128.0.1", "100.064.0.1", "203.0.113.9", "fd7a::1"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(model->applyExternalAddress(refused));
    EXPECT_EQ(model->externalStatus(), std::optional<std::string>(Texts::invalidTailscale));
    EXPECT_FALSE(saved());
  }
  for (const char* accepted : {"100.64.0.1", "100.127.255.254"}) {
    SCOPED_TRACE(accepted);
    EXPECT_TRUE(model->applyExternalAddress(accepted));
    // Only the host is given; the port saved with it is the model's initial external port.
    EXPECT_EQ(saved(), (core::ConnectionEndpoint{accepted, 52781}));
    EXPECT_EQ(model->externalHost(), accepted);
    EXPECT_EQ(model->externalPort(), "52781");
    EXPECT_EQ(model->externalStatus(), std::optional<std::string>(Texts::tailscaleSaved));
  }
}

TEST_F(ExternalAddressFixture, EnablingWithNoDeviceSavesNothing) {
  launch({});
  model->enableExternalAccess();
  // The missing device is reported only after the runner has answered, so the flow counts as
  // running until then.
  EXPECT_TRUE(model->isEnablingExternal());
  answer(running("100.70.1.2"));
  EXPECT_EQ(tailscale->actionMessage(), std::optional<std::string>(Texts::registerFirst));
  EXPECT_FALSE(saved());
  EXPECT_FALSE(model->isEnablingExternal());
}

TEST_F(ExternalAddressFixture, EnablingEndsWhenTheListenerIsReady) {
  launch();
  model->enableExternalAccess();
  model->enableExternalAccess();  // a second request while one runs is ignored
  answer(running("100.70.1.2"));
  EXPECT_EQ(saved(), (core::ConnectionEndpoint{"100.70.1.2", 52781}));
  // Saving the address does not finish the flow, which still waits for the listener.
  EXPECT_TRUE(model->isEnablingExternal());
  queue.advanceSeconds(1);
  rig.listeners.last()->report(State::ready);
  // The ready report alone does not end the flow: it needs this short further step of the queue to
  // notice.
  queue.advanceSeconds(0.05);
  EXPECT_FALSE(model->isEnablingExternal());
  EXPECT_TRUE(model->isServing());
  EXPECT_EQ(tailscale->actionMessage(), std::optional<std::string>(TailscaleTexts::connected));
  // A second run of the command would show here as 2.
  EXPECT_EQ(runner->started, 1);
}

TEST_F(ExternalAddressFixture, AListenerThatIsNotReadyInTimeStopsServingAndKeepsTheAddress) {
  launch();
  model->enableExternalAccess();
  answer(running("100.70.1.2"));
  // No ready report is sent, so the wait runs out within 3.1 seconds. The address was saved before
  // the wait began and survives the failure.
  queue.advanceSeconds(3.1);
  EXPECT_FALSE(model->isServing());
  EXPECT_FALSE(model->isEnablingExternal());
  EXPECT_EQ(tailscale->actionMessage(), std::optional<std::string>(Texts::readinessTimedOut));
  EXPECT_EQ(saved(), (core::ConnectionEndpoint{"100.70.1.2", 52781}));
}

TEST_F(ExternalAddressFixture, StoppingWhileTheFlowWaitsEndsItWithoutTheTimeOutText) {
  launch();
  model->enableExternalAccess();
  answer(running("100.70.1.2"));
  queue.advanceSeconds(0.5);
  model->stop(true, HostAvailabilityState::offline, false);
  // Runs well past the 3.1 seconds by which the test above has timed out, so a wait that outlived
  // stop() would have left its text by now.
  queue.advanceSeconds(5);
  EXPECT_FALSE(model->isEnablingExternal());
  EXPECT_NE(tailscale->actionMessage(), std::optional<std::string>(Texts::readinessTimedOut));
}

}  // namespace
}  // namespace kestrune
