// The end of the application on the real model over fakes and the manual
// clock: what the stop sent out is let go out, within a bound.
#include <gtest/gtest.h>

#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "host/model/HostShutdown.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/TestDevice.hpp"

namespace kestrune {
namespace {

// A serving model over fakes.
struct Serving {
  test::ManualMainQueue queue;
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;
  int finished = 0;

  Serving() {
    // A registered device: the model serves at launch.
    auto secrets = std::make_shared<test::InMemorySecretStore>();
    core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{test::testDevice(3, "iPad")},
                                    HostStore::devicesAccount);
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
    rig.listeners.last()->report(NetworkListener::State::ready);
    EXPECT_TRUE(model->isServing());
  }
};

// The router's mapping delete and the final offline record each hold the end
// back until they are out; whichever is last decides. The model stops as on
// a quit: not remembered, and offline.
TEST(HostShutdown, WaitsForTheMappingDeleteAndTheFinalRecord) {
  struct Case {
    const char* name;
    bool presence;
    bool mapping;
  };
  for (const Case& c : {Case{"nothing pending", false, false}, Case{"final record", true, false},
                        Case{"mapping delete", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    Serving serving;
    auto& rig = serving.rig;
    auto& model = serving.model;
    int& finished = serving.finished;
    auto& queue = serving.queue;
    rig.presence->sendingFinalRecord = c.presence;
    rig.mapper->releasing = c.mapping;
    const int stopsBefore = rig.mapper->stops;
    HostShutdown shutdown(*model, queue);
    shutdown.begin([&finished] { ++finished; });
    EXPECT_FALSE(model->isServing());
    EXPECT_EQ(rig.mapper->stops, stopsBefore + 1);
    ASSERT_FALSE(rig.presence->stops.empty());
    EXPECT_EQ(rig.presence->stops.back()->state, HostAvailabilityState::offline);
    EXPECT_FALSE(rig.settings->boolValue(HostSettingsKeys::explicitlyStopped).value_or(false));
    if (!c.presence && !c.mapping) {
      EXPECT_EQ(finished, 1);
      continue;
    }
    queue.advanceSeconds(0.5);
    EXPECT_EQ(finished, 0);
    shutdown.begin([&finished] { finished += 10; });  // a second end while waiting adds nothing
    rig.presence->sendingFinalRecord = false;
    queue.advanceSeconds(0.05);
    EXPECT_EQ(finished, c.mapping ? 0 : 1);
    rig.mapper->releasing = false;
    queue.advanceSeconds(0.05);
    EXPECT_EQ(finished, 1);
  }
}

// A router that never answers the delete holds the end back no longer than
// the bound.
TEST(HostShutdown, GivesUpAfterTheBound) {
  Serving serving;
  auto& rig = serving.rig;
  int& finished = serving.finished;
  rig.mapper->releasing = true;
  auto& queue = serving.queue;
  HostShutdown shutdown(*serving.model, queue);
  shutdown.begin([&finished] { ++finished; });
  queue.advanceSeconds(HostShutdown::finalRecordsWait - 0.05);
  EXPECT_EQ(finished, 0);
  queue.advanceSeconds(0.1);
  EXPECT_EQ(finished, 1);
  queue.advanceSeconds(1);
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace kestrune
