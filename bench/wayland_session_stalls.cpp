// How a GNOME capture rides out a compositor that stops answering for a
// while (its process stopped, as a compositor too busy to run its main loop):
// - the monitor turns under a running stream and the compositor then stalls,
//   either as soon as the turn is applied or once it has told the turned
//   layout (while the stream opens its new session); beside turns without a
//   stall. Per case: how many runs went on, and when the first picture of the
//   turned monitor came after the turn.
// - a device leaves and another connects at once: the time from the leaving
//   to the new connection's challenge with the compositor frozen, beside the
//   same with the compositor running.
// The load average of the machine is printed before and after.
// Run by hand: bench_wayland_session_stalls [--smoke] [runs per case].
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/LatencySamples.hpp"
#include "bench/SmokeMode.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/BusyDisplayConfig.hpp"
#include "tests/support/interop/HeadlessMutter.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void printLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average %s: %.2f %.2f %.2f (1, 5, 15 min)\n", when, load[0], load[1], load[2]);
}

// Turns the virtual monitor (0 upright, 1 a quarter turn); whether the compositor took it.
bool applyTransform(const test::HeadlessMutter& compositor, int transform) {
  return compositor.applyTransform(transform) == "()\n";
}

enum class Stall { none, afterTurn, afterLayout };

struct TurnFigures {
  int wentOn = 0;
  int runs = 0;
  bench::LatencySamples resumed;  // ms from the turn to the first picture of the turned monitor
  std::string lastFailure;
};

// One run: a stream of the upright monitor, the turn (with the stall), the
// turn back; whether the stream went on and when its first picture of the
// turned monitor came.
void turnOnce(test::HeadlessMutter& compositor, Stall stall, std::chrono::milliseconds stallTime,
              TurnFigures& figures) {
  core::AsioMainQueue queue;
  auto runUntil = [&](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  };
  std::unique_ptr<test::BusyDisplayConfig> displayConfig;
  if (stall == Stall::afterLayout) {
    displayConfig = std::make_unique<test::BusyDisplayConfig>(compositor.busAddress());
    if (!displayConfig->isServing()) {
      figures.lastFailure = "the display configuration stand-in did not start";
      return;
    }
  }
  auto desktop = std::make_shared<MutterDesktop>(compositor.busAddress(),
                                                 displayConfig ? displayConfig->busAddress() : std::string());
  MutterScreenCapturer capturer(queue, desktop);
  ScreenStreamConfiguration configuration{640, 360};
  configuration.pixelFormat = FramePixelFormat::bgra;
  configuration.fps = 30;
  int pictures = 0;
  std::optional<Clock::time_point> turnedAt;
  std::optional<double> resumed;
  std::optional<std::string> stoppedWith;
  ScreenStreamSink sink;
  sink.onFrame = [&](ScreenFrame frame) {
    if (frame.status != FrameStatus::complete) return;
    ++pictures;
    const auto target = desktop->anySession();
    if (turnedAt && !resumed && target && target->display.width == 720) resumed = secondsSince(*turnedAt);
  };
  sink.onStopped = [&](std::string reason) { stoppedWith = reason; };
  const auto monitors = desktop->monitors();
  auto made = capturer.makeStream(
      CaptureDisplay{MutterDesktop::displayID("Meta-0"), 0, 0, 1280, 720, std::nullopt, true}, configuration,
      {}, std::move(sink));
  if (!monitors || !made) {
    figures.lastFailure = "no stream";
    return;
  }
  auto stream = std::move(*made);
  std::optional<std::optional<PlatformError>> started;
  stream->startCapture([&](std::optional<PlatformError> error) { started = error; });
  if (!runUntil([&] { return started.has_value(); }, 10000ms) || *started ||
      !runUntil([&] { return pictures >= 2; }, 5000ms)) {
    figures.lastFailure = "the stream did not start";
    return;
  }
  ++figures.runs;

  std::atomic<bool> frozen{false};
  if (stall == Stall::afterLayout) {
    displayConfig->beforeNextAnswer([&] {
      compositor.freezeCompositor();
      frozen = true;
    });
  }
  turnedAt = Clock::now();
  const bool turned = applyTransform(compositor, 1);
  if (stall == Stall::afterTurn) {
    compositor.freezeCompositor();
    frozen = true;
  }
  if (stall != Stall::none) {
    if (runUntil([&] { return frozen.load(); }, 10000ms)) {
      const auto thawAt = Clock::now() + stallTime;
      runUntil([&] { return Clock::now() >= thawAt; }, stallTime + 100ms);
    }
    compositor.thawCompositor();
  }
  runUntil([&] { return resumed.has_value() || stoppedWith.has_value(); }, 20000ms);
  if (turned && resumed && !stoppedWith) {
    ++figures.wentOn;
    figures.resumed.add(*resumed * 1000);
  } else {
    figures.lastFailure = !turned       ? "the compositor did not turn the monitor"
                          : stoppedWith ? "stopped: " + *stoppedWith
                                        : "no picture of the turned monitor";
  }
  applyTransform(compositor, 0);
  runUntil(
      [&] {
        const auto target = desktop->anySession();
        return stoppedWith.has_value() || (target && target->display.width == 1280);
      },
      10000ms);
  bool stopped = false;
  stream->stopCapture([&](auto) { stopped = true; });
  runUntil([&] { return stopped; }, 10000ms);
}

void printTurns(const char* name, const TurnFigures& figures) {
  std::printf("  %-52s went on %d/%d  first turned picture after median %6.0f ms, max %6.0f ms%s%s\n", name,
              figures.wentOn, figures.runs, figures.resumed.median(), figures.resumed.percentile(1.0),
              figures.lastFailure.empty() ? "" : "  last failure: ", figures.lastFailure.c_str());
}

// Ms from device A's leaving to device B's challenge, and to B's login
// (none when B did not log in while the compositor was still frozen).
struct Leaving {
  double challenge = 0;
  std::optional<double> login;
};

// Device A logs in and streams, the compositor is frozen (or not), A leaves
// with `stop` and B connects at once and logs in; the compositor is thawed
// once B is in, or after a few seconds.
std::optional<Leaving> leaveAndConnect(test::HeadlessMutter& compositor, core::AsioMainQueue& queue,
                                       core::IoRuntime& runtime, test::StreamingHost& host,
                                       const core::TrustedDevice& deviceA, const core::TrustedDevice& deviceB,
                                       std::uint32_t displayID, bool freeze, std::string& failure) {
  auto runUntil = [&](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(queue, condition, limit);
  };
  const std::vector<std::string> capabilities{"session-v2", "adaptive-video-v1"};
  test::StreamingDevice a(deviceA, capabilities);
  test::StreamingDevice b(deviceB, capabilities);
  auto channelA =
      core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, deviceA.id, deviceA.secret, 5s);
  a.start(channelA);
  if (!runUntil([&] { return a.loggedIn() || a.closed(); }, 10000ms) || !a.loggedIn()) {
    failure = "A did not log in";
    return std::nullopt;
  }
  core::Message start(core::MessageKind::start);
  start.displayID = displayID;
  start.viewport = core::PixelSize{1280, 720};
  a.send(start);
  if (!runUntil(
          [&] { return !a.descriptions().empty() && a.packetsOf(a.descriptions().front().generation) >= 3; },
          15000ms)) {
    failure = "A got no stream";
    return std::nullopt;
  }
  if (freeze) compositor.freezeCompositor();
  core::Message stop;
  stop.kind = core::MessageKind::stop;
  const auto left = Clock::now();
  a.send(stop);
  auto channelB =
      core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, deviceB.id, deviceB.secret, 5s);
  b.start(channelB);
  Leaving figures;
  const bool challenged = runUntil([&] { return b.challenged() || b.closed(); }, 10000ms) && b.challenged();
  figures.challenge = secondsSince(left) * 1000;
  if (challenged && runUntil([&] { return b.loggedIn() || b.closed(); }, 5000ms) && b.loggedIn())
    figures.login = secondsSince(left) * 1000;
  compositor.thawCompositor();
  runUntil([&] { return b.loggedIn() || b.closed(); }, 10000ms);
  // B leaves too; the next run starts once the host is idle again.
  channelB->onClose = nullptr;
  channelB->close();
  channelA->onClose = nullptr;
  channelA->close();
  runUntil([&] { return !test::inside(*host.model).active() && !test::inside(*host.model).hasMediaTask(); },
           10000ms);
  runUntil([] { return false; }, 300ms);
  if (!challenged) {
    failure = "B was not challenged";
    return std::nullopt;
  }
  return figures;
}

// One run on a host of its own (each source has six admissions a minute).
std::optional<Leaving> leaveOnce(test::HeadlessMutter& compositor, bool freeze, std::string& failure) {
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  test::StreamingHost host(queue, runtime);
  const auto deviceA = test::testDevice(0x5a, "iPad");
  const auto deviceB = test::testDevice(0x5b, "iPhone");
  host.registerDevice(deviceA);
  host.registerDevice(deviceB);
  if (!host.launch(host.engine(std::make_shared<MutterScreenCapturer>(
          queue, std::make_shared<MutterDesktop>(compositor.busAddress()))))) {
    failure = "the host did not start";
    return std::nullopt;
  }
  const auto displayID = host.firstDisplay()->id;
  const auto result =
      leaveAndConnect(compositor, queue, runtime, host, deviceA, deviceB, displayID, freeze, failure);
  host.shutDown();
  runtime.shutdown();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : smoke ? 1 : 5;
  const auto stallTime = smoke ? 1000ms : 5000ms;
  printLoad("at start");
  test::HeadlessMutter compositor(1280, 720);
  if (!compositor.isRunning()) {
    std::printf("mutter (GNOME Wayland) not run: %s\n", compositor.failure().c_str());
    return 0;
  }
  // Something that keeps changing, so that the compositor keeps sending pictures.
  compositor.startClient({"foot", "sh", "-c", "while :; do date +%s%N; sleep 0.05; done"});

  std::printf(
      "GNOME: the monitor turns under a running stream (1280x720 -> 720x1280), %d runs a case, %lld ms "
      "stall\n",
      runs, static_cast<long long>(stallTime.count()));
  struct Case {
    const char* name;
    Stall stall;
  };
  for (const Case& c : {Case{"no stall (anchor)", Stall::none},
                        Case{"stall as soon as the turn is applied", Stall::afterTurn},
                        Case{"stall once the turned layout is told", Stall::afterLayout}}) {
    TurnFigures figures;
    for (int run = 0; run < runs; ++run) turnOnce(compositor, c.stall, stallTime, figures);
    printTurns(c.name, figures);
  }

  std::printf("GNOME: a device leaves (stop) and the next connects at once, %d runs a case\n", runs);
  for (const bool freeze : {false, true}) {
    bench::LatencySamples challenge;
    bench::LatencySamples login;
    std::string failure;
    for (int run = 0; run < runs; ++run) {
      if (auto figures = leaveOnce(compositor, freeze, failure)) {
        challenge.add(figures->challenge);
        if (figures->login) login.add(*figures->login);
      }
    }
    std::printf(
        "  %-32s challenge after median %7.1f ms, max %7.1f ms (%zu of %d runs); logged in after median "
        "%7.1f ms, max %7.1f ms (%zu)%s%s\n",
        freeze ? "compositor frozen" : "compositor running (anchor)", challenge.median(),
        challenge.percentile(1.0), challenge.size(), runs, login.median(), login.percentile(1.0),
        login.size(), failure.empty() ? "" : "  failure: ", failure.c_str());
  }
  printLoad("at end");
  return 0;
}
