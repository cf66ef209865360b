/*
 * Brings up a private audio stack in a temporary folder, one daemon after another, and waits for
 * each stage that the next one relies on. The environment is changed first, because the daemons
 * and the pactl calls find each other through it. The first stage that fails stores its reason in
 * failure_ and ends the start; isRunning() is merely the absence of such a reason. Daemons started
 * before a failure stay up until the destructor.
 */
#include "tests/support/interop/PrivatePipeWireServer.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "tests/support/interop/WaitFor.hpp"

namespace kestrune::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PrivatePipeWireServer::PrivatePipeWireServer() {
  std::string pattern = (fs::temp_directory_path() / "kestrune-pipewire-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    failure_ = "no temporary folder";
    return;
  }
  folder_ = pattern;
  const auto runtime = folder_ / "runtime";
  fs::create_directories(runtime);
  // The mode is set outright because create_directories leaves it to the umask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const auto bus = folder_ / "bus";
  ::setenv("HOME", folder_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (folder_ / "xdg-state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (runtime / "pulse").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (runtime / "pulse" / "native").string()).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);

  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()});
  // The socket's appearance in the folder is the sign that the bus can be used; three seconds
  // without it counts as a failed start.
  if (!waitFor([&] { return fs::exists(bus); }, 3000ms)) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"});
  if (!waitFor([&] { return fs::exists(runtime / "pipewire-0"); }, 5000ms)) {
    failure_ = "pipewire did not start";
    return;
  }
  sessionManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"});
  pulse_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire-pulse"});
  const bool answering = waitFor(
      [] {
        // An empty result and a non-zero status both differ from optional 0, so either one means
        // another try.
        return ChildProcess::run({"pactl", "info"}, 2000ms) == std::optional<int>(0);
      },
      10000ms);
  if (!answering) {
    failure_ = "pipewire-pulse did not answer";
    return;
  }
  if (ChildProcess::run(
          {"pactl", "load-module", "module-null-sink", "sink_name=speakers", "rate=48000", "channels=2"},
          5000ms) != std::optional<int>(0) ||
      ChildProcess::run({"pactl", "set-default-sink", "speakers"}, 5000ms) != std::optional<int>(0)) {
    failure_ = "pipewire-pulse made no sink";
  }
}

PrivatePipeWireServer::~PrivatePipeWireServer() {
  // Stops the daemons in the reverse order of their start. Leaving this to the members' own
  // destruction would be too late, since that runs after this body has removed the folder they
  // work in.
  pulse_.reset();
  sessionManager_.reset();
  pipewire_.reset();
  bus_.reset();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::optional<double> PrivatePipeWireServer::cycleMicroseconds() const {
  if (!isRunning()) return std::nullopt;
  std::error_code ignored;
  // Without this, a profiler run that writes nothing would have the previous call's log read
  // again.
  fs::remove(folder_ / "profiler.log", ignored);
  // The profiler writes one line per cycle; its fourth column is the cycle's
  // length in microseconds. It leaves plot files where it runs: in our folder.
  const std::string text =
      ChildProcess::outputOf("cd '" + folder_.string() +
                             "' && timeout 1 pw-profiler -o profiler.log >/dev/null 2>&1; "
                             "cat profiler.log 2>/dev/null");
  std::istringstream lines(text);
  std::vector<double> periods;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    double column[4] = {};
    // Lines that do not begin with four numbers are passed over.
    if (fields >> column[0] >> column[1] >> column[2] >> column[3]) periods.push_back(column[3]);
  }
  if (periods.empty()) return std::nullopt;
  std::sort(periods.begin(), periods.end());
  // The median, so that a few odd cycles do not move the result; with four periods it is index 2,
  // the third smallest.
  return periods[periods.size() / 2];
}

}  // namespace kestrune::test
