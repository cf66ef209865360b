#include "tests/support/interop/HeadlessMutter.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/support/interop/WaitFor.hpp"

namespace kestrune::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

HeadlessMutter::HeadlessMutter(int width, int height) {
  std::string pattern = (fs::temp_directory_path() / "kestrune-mutter-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    failure_ = "no temporary directory";
    return;
  }
  directory_ = pattern;
  runtime_ = directory_ + "/run";
  mkdir(runtime_.c_str(), 0700);
  const std::string busPath = directory_ + "/bus";
  busAddress_ = "unix:path=" + busPath;
  waylandDisplay_ = "wayland-kestrune";

  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                                 "--nopidfile", "--address=" + busAddress_});
  if (!waitFor([&] { return fs::exists(busPath); }, 3000ms)) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  const auto environment = clientEnvironment();
  pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, std::nullopt, environment);
  if (!waitFor([&] { return fs::exists(runtime_ + "/pipewire-0"); }, 5000ms)) {
    failure_ = "pipewire did not start";
    return;
  }
  wireplumber_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, std::nullopt, environment);
  mutter_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"mutter", "--headless", "--virtual-monitor",
                               std::to_string(width) + "x" + std::to_string(height), "--wayland", "--no-x11",
                               "--wayland-display=" + waylandDisplay_},
      std::nullopt, environment);
  const bool answering = waitFor(
      [&] {
        return ChildProcess::run({"dbus-send", "--bus=" + busAddress_, "--print-reply",
                                  "--dest=org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                  "org.freedesktop.DBus.Peer.Ping"},
                                 2000ms) == 0;
      },
      15000ms);
  if (!answering) {
    failure_ = compositorAlive() ? "mutter did not offer its remote desktop" : "mutter did not start";
    return;
  }
  // Our own PipeWire client finds the daemon of this runtime directory.
  setenv("PIPEWIRE_RUNTIME_DIR", runtime_.c_str(), 1);
}

HeadlessMutter::~HeadlessMutter() {
  // A frozen compositor would not end on its TERM.
  thawCompositor();
  clients_.clear();
  mutter_.reset();
  wireplumber_.reset();
  pipewire_.reset();
  bus_.reset();
  if (!directory_.empty()) {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
}

std::vector<std::string> HeadlessMutter::clientEnvironment() const {
  return {"XDG_RUNTIME_DIR=" + runtime_,
          "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
          "XDG_SESSION_TYPE=wayland",
          "WAYLAND_DISPLAY=" + waylandDisplay_,
          "PIPEWIRE_RUNTIME_DIR=" + runtime_,
          "HOME=" + directory_,
          "XDG_CONFIG_HOME=" + directory_ + "/config"};
}

ChildProcess& HeadlessMutter::startClient(const std::vector<std::string>& argv) {
  clients_.push_back(std::make_unique<ChildProcess>(argv, std::nullopt, clientEnvironment()));
  return *clients_.back();
}

std::string HeadlessMutter::runClient(const std::string& command) const {
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string line;
  for (const auto& variable : clientEnvironment()) {
    const auto equals = variable.find('=');
    line += variable.substr(0, equals + 1) + quoted(variable.substr(equals + 1)) + " ";
  }
  return ChildProcess::outputOf("env " + line + "timeout 5 " + command + " 2>/dev/null");
}

std::string HeadlessMutter::applyTransform(int transform) const {
  const std::string call =
      "gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path "
      "/org/gnome/Mutter/DisplayConfig --method org.gnome.Mutter.DisplayConfig.";
  const std::string state = runClient(call + "GetCurrentState");
  const auto at = state.find("uint32 ");
  if (at == std::string::npos) return std::string("no display state: ") + state;
  const std::string serial = std::to_string(std::stoul(state.substr(at + 7)));
  return runClient(call + "ApplyMonitorsConfig " + serial + " 1 \"[(0, 0, 1.0, " + std::to_string(transform) +
                   ", true, [('Meta-0', '1280x720@60.000', {})])]\" \"{}\"");
}

bool HeadlessMutter::compositorAlive() {
  return mutter_ && mutter_->started() && !mutter_->waitFor(0ms);
}

void HeadlessMutter::stopCompositor() {
  thawCompositor();
  if (mutter_) mutter_->stop();
}

void HeadlessMutter::freezeCompositor() {
  if (compositorAlive()) kill(mutter_->pid(), SIGSTOP);
}

void HeadlessMutter::thawCompositor() {
  if (compositorAlive()) kill(mutter_->pid(), SIGCONT);
}

}  // namespace kestrune::test
