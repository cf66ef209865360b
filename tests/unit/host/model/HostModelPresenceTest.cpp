// The presence record the model builds and hands to the real publisher, seen
// on a scripted relay connection: the computer's name as the system gives it,
// a restart of serving, and the display count.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/Base64.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/reach/HostPresencePublisher.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/ScriptedPresenceTransport.hpp"
#include "tests/support/fakes/TestDevice.hpp"

namespace kestrune {
namespace {

using State = NetworkListener::State;
using test::ScriptedPresenceTransport;

// The publisher's wall clock and the time at which opened() opens a record both start here and
// advance with the queue, so no real time enters the tests.
constexpr double wallStart = 1'700'000'000;

struct PresenceFixture : ::testing::Test {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  const core::TrustedDevice phone = test::testDevice(1, "Phone");
  const std::string room = std::string(64, 'c');
  // Gains one entry for each connection the publisher asks for, in order, so its size shows
  // whether a connection was reused or opened anew.
  std::vector<std::shared_ptr<ScriptedPresenceTransport>> clients;
  // Declared last, so the fixture lets go of the model first, while the queue, rig and clients it
  // was built on still exist.
  std::shared_ptr<HostModel> model;

  void launch(std::string computerName, std::function<std::size_t()> screenCount = {}) {
    // The phone has to be in the vault before the model is made, because the model is built on the
    // store over these same secrets.
    core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{phone}, HostStore::devicesAccount);
    auto p = rig.parameters(HostStore::live(secrets));
    p.computerName = [computerName] { return std::optional<std::string>(computerName); };
    p.screenCount = std::move(screenCount);
    p.presencePublisher = HostPresencePublisher::make(
        queue,
        [this](const std::string&, const core::Bytes&, const core::Uuid&,
               bool) -> core::Expected<std::shared_ptr<PresenceHostTransporting>, core::PresenceError> {
          // The room is the same one opened() uses; a record sealed for another room would not
          // match what the phone expects.
          clients.push_back(std::make_shared<ScriptedPresenceTransport>(room));
          return std::shared_ptr<PresenceHostTransporting>(clients.back());
        },
        {[this] { return seconds(); }, [this] { return wallStart + seconds(); }});
    model = HostModel::make(queue, p);
  }
  double seconds() const { return std::chrono::duration<double>(queue.now().time_since_epoch()).count(); }
  void ready() {
    // The report goes to the newest listener, so after a restart this must wait until the second
    // listener has been made.
    rig.listeners.last()->report(State::ready);
    queue.runPending();
  }
  // What the phone reads from a call's record.
  core::PresenceSnapshot opened(const ScriptedPresenceTransport::Call& call) {
    const auto bytes = core::base64Decode(call.envelope);
    // The helper returns a value, so it cannot use the fatal ASSERT macros. It records the failure
    // and hands back a default snapshot, and the calling test runs on.
    if (!bytes) {
      ADD_FAILURE() << "envelope not base64";
      return {};
    }
    auto record =
        core::PresenceEnvelope::open(*bytes, phone.id, phone.secret, room, wallStart + seconds(), 1e6);
    if (!record) {
      ADD_FAILURE() << record.error().message();
      return {};
    }
    return record->snapshot;
  }
  void TearDown() override { rig.detachJournals(); }
};

TEST_F(PresenceFixture, TheSystemsNameIsPublishedAsTextWithinItsBound) {
  const std::string replacement = "\xEF\xBF\xBD";
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "한";  // 300 bytes
  struct Case {
    const char* what;
    std::string name;
    std::string published;
  };
  // FF and FE never occur in UTF-8, so each becomes one replacement character, while E2 82 is the
  // unfinished start of a single character and becomes one in all. In the long name, 60 characters
  // of 3 bytes make 180 bytes; 42 of them take 126, and a 43rd would need 129, over the bound of
  // 128.
  const Case cases[] = {
      {"bytes that are not UTF-8", "Desk\xFF\xFEtop \xE2\x82",
       "Desk" + replacement + replacement + "top " + replacement},
      // The model keeps 60 characters; the record 128 bytes, cut between characters.
      {"300 bytes", longName, longName.substr(0, 42 * 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases share one fixture, so the connections and the model of the previous case go
    // first. Otherwise the count of one client below would include the earlier case.
    clients.clear();
    model.reset();
    queue.runPending();
    launch(c.name);
    ASSERT_NO_THROW(ready());
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(clients[0]->calls.size(), 1u);
    const auto snapshot = opened(clients[0]->calls[0]);
    EXPECT_EQ(snapshot.hostName, c.published);
    EXPECT_TRUE(core::isWellFormedUtf8(snapshot.hostName));
    EXPECT_TRUE(snapshot.isValid());
  }
}

TEST_F(PresenceFixture, ARestartOfServingSaysOfflineOnTheOpenConnection) {
  launch("Test Desk");
  ready();
  ASSERT_EQ(clients.size(), 1u);
  // Refers to the transport itself, not to its slot in the vector, so it would stay valid if the
  // vector grew.
  auto& relay = *clients[0];
  relay.answer();
  queue.runPending();
  ASSERT_TRUE(relay.isConnected());
  EXPECT_EQ(opened(relay.calls[0]).state, HostAvailabilityState::online);

  // As after a pairing: the listener is opened anew.
  model->restartNetworkServices();
  queue.runPending();
  ASSERT_EQ(clients.size(), 1u) << "no new connection";
  EXPECT_FALSE(relay.closed);
  ASSERT_EQ(relay.calls.size(), 2u);
  EXPECT_EQ(relay.calls[1].kind, "publish");
  // The flag beside the envelope and the state sealed inside it are checked separately, since the
  // two must agree.
  EXPECT_FALSE(relay.calls[1].hostOnline);
  EXPECT_EQ(opened(relay.calls[1]).state, HostAvailabilityState::offline);
  relay.answer();
  queue.runPending();
  // Publishing offline describes serving, not the relay link: the publisher still counts as
  // connected once the call is answered.
  EXPECT_TRUE(std::holds_alternative<HostPresenceState::Connected>(
      test::HostModelTestAccess(*model).presenceState().value));

  // Ready again, once the old listener has let go of the port: online on the same connection.
  queue.advanceSeconds(1.0);
  ASSERT_EQ(rig.listeners.made.size(), 2u);
  ready();
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(relay.calls.size(), 3u);
  EXPECT_EQ(relay.calls[2].kind, "publish");
  EXPECT_TRUE(relay.calls[2].hostOnline);
  EXPECT_EQ(opened(relay.calls[2]).state, HostAvailabilityState::online);
}

TEST_F(PresenceFixture, WithoutADisplayListTheDesktopsScreenCountIsPublished) {
  // Captured by reference, so changing it later alters what the running model sees without a new
  // launch.
  std::size_t screens = 3;
  launch("Test Desk", [&] { return screens; });
  const test::HostModelTestAccess access(*model);
  ASSERT_TRUE(access.displays().empty());
  // The count is asked for again with each snapshot: 3 passes through unchanged, while 20 is held
  // to the limit of 16.
  EXPECT_EQ(access.makePresenceSnapshot(HostAvailabilityState::online).displayCount, 3);
  screens = 20;
  EXPECT_EQ(access.makePresenceSnapshot(HostAvailabilityState::online).displayCount, 16);
}

}  // namespace
}  // namespace kestrune
