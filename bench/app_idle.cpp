// Idle CPU of the desktop app: the real `kestrune` program on a private Xvfb,
// first with its main window open (the anchor), then with the window closed
// and only the tray item left, each over a measured window of time. --smoke
// measures a few seconds instead of 30.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/TopLevelWindows.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User plus system CPU seconds the process has used.
std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

// Percent of one core used over `span`.
std::optional<double> measure(pid_t pid, std::chrono::seconds span) {
  const auto before = cpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const auto after = cpuSeconds(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!before || !after) return std::nullopt;
  return 100.0 * (*after - *before) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const auto span = smoke ? 3s : 30s;
  kestrune::test::XvfbServer xvfb(1280, 900);
  if (!xvfb.isRunning()) {
    std::printf("app_idle: no Xvfb (%s)\n", xvfb.failure().c_str());
    return smoke ? 0 : 1;
  }
  const auto home = std::filesystem::temp_directory_path() / ("kestrune-idle-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  kestrune::test::ChildProcess app(
      {KESTRUNE_APP_BINARY}, std::nullopt,
      {"DISPLAY=" + xvfb.displayName(), "QT_QPA_PLATFORM=xcb", "QT_QUICK_BACKEND=software",
       "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
       "XDG_DATA_HOME=" + (home / "data").string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
       "PULSE_SERVER=unix:/nonexistent"});
  Display* display = XOpenDisplay(xvfb.displayName().c_str());
  std::optional<Window> window;
  const auto deadline = Clock::now() + 30s;
  while (display && !(window = kestrune::test::findWindow(display, "Kestrune")) && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  if (!window) {
    std::printf("app_idle: the app showed no window\n");
    if (display) XCloseDisplay(display);
    std::filesystem::remove_all(home);
    return 1;
  }
  // Let start-up work (first frames, the first listener attempt) settle.
  std::this_thread::sleep_for(2s);
  const auto open = measure(app.pid(), span);
  kestrune::test::askToClose(display, *window);
  std::this_thread::sleep_for(1s);
  const bool closed = !kestrune::test::findWindow(display, "Kestrune");
  const auto idle = measure(app.pid(), span);
  XCloseDisplay(display);
  app.stop();
  std::filesystem::remove_all(home);
  if (!open || !idle) {
    std::printf("app_idle: the app ended during the measurement\n");
    return 1;
  }
  std::printf(
      "app_idle over %lld s: window open (anchor) %.2f %% of one core; window %s %.2f %% of one core\n",
      static_cast<long long>(span.count()), *open, closed ? "closed" : "STILL OPEN", *idle);
  return 0;
}
