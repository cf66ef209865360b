// Switches Korean/English on a real IBus daemon with its Hangul engine, run
// under a message bus of its own, and watches each engine switch (ours or
// another client's) reach the main queue once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/linux/HostModelFactory.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "host/input/InputSourceController.hpp"
#include "platform/ibus/IBusInputSources.hpp"
#include "platform/x11/XkbGroupInputSources.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

bool onPath(const std::string& program) {
  return test::ChildProcess::run({"sh", "-c", "command -v " + program + " >/dev/null"}, 5s) == 0;
}

class IBusInputSourceInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("ibus-daemon") || !onPath("dbus-run-session") ||
        !std::filesystem::exists("/usr/libexec/ibus-engine-hangul")) {
      if (std::getenv("CI")) FAIL() << "ibus-daemon, dbus-run-session or ibus-hangul is missing";
      GTEST_SKIP() << "ibus-daemon, dbus-run-session or ibus-hangul is missing";
    }
    // The daemon writes its bus address under the configuration folder and
    // `ibus address` reads it from there: both see this private one.
    char pattern[] = "/tmp/kestrune-ibus-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, std::string>>{{"HOME", home},
                                                          {"XDG_CONFIG_HOME", home + "/config"},
                                                          {"XDG_CACHE_HOME", home + "/cache"},
                                                          {"GSETTINGS_BACKEND", "memory"}}) {
      const char* previous = std::getenv(name);
      saved.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
      setenv(name, value.c_str(), 1);
    }
    daemon = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dbus-run-session", "--", "ibus-daemon", "--panel=disable", "--emoji-extension=disable", "--xim"});
    ASSERT_TRUE(daemon->started());
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      const auto found = IBusInputSources::busAddress();
      if (!found) continue;
      address = *found;
      sources = std::make_unique<IBusInputSources>(queue, address);
      if (sources->isConnected() && sources->hasEngine(IBusInputSources::hangulEngine)) break;
      sources.reset();
    }
    ASSERT_TRUE(sources) << "the IBus daemon did not answer with a Hangul engine";
    controller = std::make_unique<InputSourceController>(*sources);
    controller->setOnChange([this](const InputSourceSnapshot& snapshot) {
      reports.push_back(snapshot);
      if (reports.size() >= expectedReports) queue.stop();
    });
  }

  void TearDown() override {
    controller.reset();
    sources.reset();
    if (daemon) {
      // The daemon takes its engines along; the bus session ends with it.
      test::ChildProcess::run({"ibus", "exit"}, 5s);
      daemon->waitFor(5s);
      daemon.reset();
    }
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  void awaitReports(std::size_t count) {
    expectedReports = count;
    if (reports.size() < count) queue.runFor(5s);
    expectedReports = SIZE_MAX;
    queue.runFor(300ms);
  }

  std::string home;
  std::string address;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  std::unique_ptr<test::ChildProcess> daemon;
  core::AsioMainQueue queue;
  std::unique_ptr<IBusInputSources> sources;
  std::unique_ptr<InputSourceController> controller;
  std::vector<InputSourceSnapshot> reports;
  std::size_t expectedReports = SIZE_MAX;
};

TEST_F(IBusInputSourceInterop, TheHostTakesIBusWhileItAnswersWithHangulElseTheXkbGroups) {
  EXPECT_NE(dynamic_cast<IBusInputSources*>(HostModelFactory::inputSources(queue, {}).get()), nullptr);
  ASSERT_EQ(test::ChildProcess::run({"ibus", "exit"}, 5s), 0);
  ASSERT_TRUE(daemon->waitFor(5s));
  daemon.reset();
  EXPECT_NE(dynamic_cast<XkbGroupInputSources*>(HostModelFactory::inputSources(queue, {}).get()), nullptr);
}

TEST_F(IBusInputSourceInterop, ToggleSwitchesTheGlobalEngineAndEachSwitchIsReportedOnce) {
  EXPECT_FALSE(sources->hasEngine("no-such-engine"));
  // A fresh daemon has no global engine: nothing to report or switch from.
  EXPECT_EQ(controller->current(), std::nullopt);
  EXPECT_EQ(controller->toggle(), std::nullopt);
  const auto listed = sources->enabledSources();
  ASSERT_TRUE(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), KeyboardInputSource{"hangul", false}), listed->end());
  EXPECT_NE(std::find(listed->begin(), listed->end(), KeyboardInputSource{"xkb:us::eng", true}),
            listed->end());

  sources->select("xkb:us::eng");
  EXPECT_EQ(controller->current(), InputSourceSnapshot::of("xkb:us::eng"));

  controller->startObserving();
  const auto korean = controller->toggle();
  ASSERT_TRUE(korean);
  EXPECT_EQ(korean->id, "hangul");
  EXPECT_TRUE(korean->isKorean);
  awaitReports(1);
  EXPECT_EQ(reports, std::vector<InputSourceSnapshot>{*korean});

  EXPECT_EQ(controller->toggle(), InputSourceSnapshot::of("xkb:us::eng"));
  awaitReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], InputSourceSnapshot::of("xkb:us::eng"));

  // Another client's switch is reported as well. The command also sets the
  // engine's keyboard layout on an X display, so it gets one of its own.
  test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.isRunning()) << xvfb.failure();
  ASSERT_EQ(test::ChildProcess::run({"ibus", "engine", "hangul"}, 10s,
                                    {"DISPLAY=" + xvfb.displayName(), "IBUS_ADDRESS=" + address}),
            0);
  awaitReports(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], InputSourceSnapshot::of("hangul"));

  // Stopped: switches go on, reports do not.
  controller->stopObserving();
  EXPECT_EQ(controller->toggle(), InputSourceSnapshot::of("xkb:us::eng"));
  queue.runFor(300ms);
  EXPECT_EQ(reports.size(), 3u);
}

}  // namespace
}  // namespace kestrune
