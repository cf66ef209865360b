// The desktop-facing stand-ins on a real X server (Xvfb): what the host takes
// for its two permissions, screen-layout changes reaching the model, and the
// keep-awake hold on the X screen saver.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "platform/SystemEventRelay.hpp"
#include "platform/x11/RandRScreenChanges.hpp"
#include "platform/x11/X11DesktopPermissions.hpp"
#include "platform/x11/X11EventPoster.hpp"
#include "platform/x11/X11ScreenCaptureAccess.hpp"
#include "platform/x11/X11ScreenSaverInhibitor.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_SERVER(server)                                                          \
  if (!(server).isRunning()) {                                                          \
    if (test::underCI()) FAIL() << "Xvfb could not be started: " << (server).failure(); \
    GTEST_SKIP() << "Xvfb could not be started: " << (server).failure();                \
  }

// A host model on fakes, launched with one device and serving, with the given
// permissions and system events.
struct ModelOnDisplay {
  test::ManualMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;

  void launch(std::shared_ptr<DesktopPermissions> permissions,
              std::shared_ptr<SystemEvents> events = nullptr) {
    core::LocalVault(*secrets).save(std::vector{test::testDevice(1, "Phone")}, HostStore::devicesAccount);
    auto parameters = rig.parameters(HostStore::live(secrets));
    parameters.permissions = std::move(permissions);
    if (events) parameters.systemEvents = std::move(events);
    model = HostModel::make(queue, std::move(parameters));
    queue.runPending();
  }
  ~ModelOnDisplay() {
    model.reset();
    queue.runPending();
  }
};

TEST(X11DesktopIntegration, PermissionsFollowTheExtensionsTheServerOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool screen;
    bool control;
  };
  const Case cases[] = {
      {"everything offered", {}, true, true},
      {"no XTEST: input cannot be posted", {"-extension", "XTEST"}, true, false},
      {"no MIT-SHM: the screen cannot be captured", {"-extension", "MIT-SHM"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::XvfbServer server(640, 480, c.arguments);
    REQUIRE_SERVER(server);
    ModelOnDisplay world;
    auto poster = std::make_shared<X11EventPoster>(world.queue, server.displayName());
    auto permissions = std::make_shared<X11DesktopPermissions>(
        std::make_shared<X11ScreenCaptureAccess>(server.displayName()), poster);
    EXPECT_EQ(permissions->screenCaptureAllowed(), c.screen);
    EXPECT_EQ(permissions->inputControlAllowed(), c.control);
    // The model reads them at launch and shows them as they are.
    world.launch(permissions);
    EXPECT_EQ(world.model->screenAllowed(), c.screen);
    EXPECT_EQ(world.model->controlAllowed(), c.control);
    // Without the screen, no probe is started and the state says so.
    EXPECT_EQ(world.rig.probe->pending.size(), c.screen ? 1u : 0u);
  }
}

TEST(X11DesktopIntegration, AScreenResizeReachesTheModelsDisplayList) {
  test::XvfbServer server(1920, 1080);
  REQUIRE_SERVER(server);
  ModelOnDisplay world;
  auto relay = std::make_shared<SystemEventRelay>();
  std::weak_ptr<SystemEventRelay> weak = relay;
  RandRScreenChanges changes(
      world.queue,
      [weak] {
        if (auto target = weak.lock()) target->deliver(SystemEvents::Event::screenParametersChanged);
      },
      server.displayName());
  ASSERT_TRUE(changes.isWatching());
  world.rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0}};
  auto permissions = std::make_shared<test::FakePermissions>();
  permissions->screen = true;  // displays are listed only while the screen may be captured
  world.launch(permissions, relay);
  world.rig.listeners.last()->report(NetworkListener::State::ready);
  ASSERT_TRUE(test::pumpUntil(
      world.queue, [&] { return test::inside(*world.model).displays().size() == 1; }, 5s));

  // What the capture side reports after the change; the model asks again
  // only because the server told it the layout changed.
  world.rig.capture->displayList = {{1, "Display 1", 1280, 720, 60.0}};
  // Xvfb resizes its screen but then cannot fit its one CRTC and xrandr exits
  // non-zero; the screen change, which is what matters here, is made.
  test::ChildProcess::run({"xrandr", "-display", server.displayName(), "--fb", "1280x720"}, 10s);
  ASSERT_TRUE(test::pumpUntil(
      world.queue,
      [&] {
        const auto& displays = test::inside(*world.model).displays();
        return displays.size() == 1 && displays[0].width == 1280;
      },
      5s));
}

// The screen saver of the X server set to start after one idle second; the
// inhibitor must hold it off while its token lives, and only then.
TEST(X11DesktopIntegration, KeepAwakeHoldsTheScreenSaverOffUntilReleased) {
  test::XvfbServer server(640, 480);
  REQUIRE_SERVER(server);
  const auto& display = server.displayName();
  ASSERT_EQ(test::ChildProcess::run({"xset", "-display", display, "s", "1", "1"}, 10s), 0);
  const auto saverAfterIdle = [&] {
    std::this_thread::sleep_for(2500ms);
    return X11ScreenSaverInhibitor::screenSaverActive(display);
  };
  // Anchor: this server does start its screen saver on its own.
  ASSERT_EQ(saverAfterIdle(), std::optional<bool>(true));
  ASSERT_EQ(test::ChildProcess::run({"xset", "-display", display, "s", "reset"}, 10s), 0);

  X11ScreenSaverInhibitor inhibitor(display);
  auto token = inhibitor.begin("Keep the display awake while Kestrune is running");
  ASSERT_TRUE(token);
  EXPECT_EQ(saverAfterIdle(), std::optional<bool>(false));
  token.reset();
  EXPECT_EQ(saverAfterIdle(), std::optional<bool>(true));
}

}  // namespace
}  // namespace kestrune
