// The screen count the production host gives presence on X11, against a real
// X server (Xvfb): it follows RandR's changes, and reading it never waits for
// the server, as it is read on the main thread.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

#include "app/linux/HostModelFactory.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/WaitFor.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Keeps the X server stopped (as a server busy or hung would be) while it lives.
class StoppedServer {
 public:
  explicit StoppedServer(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
  ~StoppedServer() {
    if (stopped_) kill(pid_, SIGCONT);
  }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

TEST(RandRScreenCount, FollowsTheServersMonitorsAndNeverWaitsForTheServer) {
  test::XvfbServer server(1280, 720);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  const std::string& display = server.displayName();
  // The production pieces find this server, a settings file of their own and
  // no Wayland session.
  const std::string home = ::testing::TempDir() + "randr_count_" + std::to_string(getpid());
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");

  core::AsioMainQueue queue;
  core::IoRuntime runtime{1};
  core::WorkerPool workers{"randr-count-test", 1};
  HostModelFactory::ProductionOptions options;
  options.displayName = display;
  auto production = HostModelFactory::production(queue, runtime, workers, options);
  ASSERT_FALSE(production.displayProblem) << *production.displayProblem;
  auto& screenCount = production.parameters.screenCount;
  ASSERT_TRUE(screenCount);
  EXPECT_EQ(screenCount(), 1u);

  // Two monitors side by side, and the output that showed the whole screen
  // switched off: the server reports a screen change (its monitors alone do not).
  for (const auto& [name, geometry] :
       {std::pair{"left", "640/0x720/0+0+0"}, std::pair{"right", "640/0x720/0+640+0"}}) {
    ASSERT_EQ(
        test::ChildProcess::run({"xrandr", "-display", display, "--setmonitor", name, geometry, "none"}, 10s),
        0);
  }
  // xrandr then fails to shrink the screen to nothing, which changes nothing here.
  test::ChildProcess::run({"xrandr", "-display", display, "--output", "screen", "--off"}, 10s);
  EXPECT_TRUE(test::waitFor([&] { return screenCount() == 2; }, 5000ms)) << "count " << screenCount();

  // A server that does not answer (stopped here) does not hold up the reader.
  std::future<std::size_t> answer;
  bool answered = false;
  {
    StoppedServer stopped(server.pid());
    ASSERT_TRUE(stopped.stopped()) << "the X server's process was not found";
    answer = std::async(std::launch::async, [&] { return screenCount(); });
    answered = answer.wait_for(2s) == std::future_status::ready;
  }
  EXPECT_TRUE(answered) << "the count waited for the X server";
  EXPECT_EQ(answer.get(), 2u);
}

}  // namespace
}  // namespace kestrune
