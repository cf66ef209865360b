// The host's resident size over three sessions: the host model with the real
// capture engine streaming 1080p H.264 of a full-motion scene to our own TLS
// client over loopback, session after session. Printed beside the size before
// the first session (the anchor of the same run); the target is an idle size
// after each session of at most 1.5x that. The same three sessions run again
// with the memory return switched off, to show what it is worth.
// Run by hand: bench_host_session_memory [--smoke] [seconds per session].
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/linux/HostModelFactory.hpp"
#include "bench/CaptureEngineRun.hpp"
#include "bench/CoreSplit.hpp"
#include "bench/SmokeMode.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/model/HostModel.hpp"
#include "host/system/AllocatorTuning.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/x11/X11DesktopPermissions.hpp"
#include "platform/x11/X11ScreenCaptureAccess.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/XvfbServer.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The resident size before the first session and after each of three, idle.
std::optional<std::vector<double>> threeSessions(const std::string& display, double seconds,
                                                 bool returnMemory) {
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  auto secrets = std::make_shared<test::InMemorySecretStore>();
  const auto device = test::testDevice(0x44, "bench");
  core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);

  test::HostModelRig rig;
  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, display),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2));
  const auto port = test::freePort();
  auto parameters = rig.parameters(HostStore::live(secrets), false, true);
  parameters.port = port;
  parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
  parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
  parameters.permissions =
      std::make_shared<X11DesktopPermissions>(std::make_shared<X11ScreenCaptureAccess>(display), nullptr);
  if (returnMemory) parameters.returnFreedMemory = [] { malloc_trim(0); };
  auto model = HostModel::make(queue, std::move(parameters));
  if (!test::pumpUntil(
          queue, [&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms) ||
      !test::pumpUntil(
          queue, [&] { return !test::inside(*model).displays().empty(); }, 5000ms)) {
    std::fprintf(stderr, "the host did not come up\n");
    return std::nullopt;
  }
  bench::runQueueFor(queue, 0.5);
  std::vector<double> sizes{residentMiB()};

  for (int session = 0; session < 3; ++session) {
    bool ready = false;
    std::size_t received = 0;
    auto client =
        core::SecureChannel::connect(queue, runtime, "127.0.0.1", port, device.id, device.secret, 5s);
    client->onReady = [&] { ready = true; };
    client->onVideo = [&](const core::VideoPacket&) { ++received; };
    client->start();
    if (!test::pumpUntil(
            queue, [&] { return ready && test::inside(*model).peers().size() == 1; }, 5000ms)) {
      std::fprintf(stderr, "the client did not connect\n");
      return std::nullopt;
    }
    const auto peerID = test::inside(*model).peers().begin()->first;
    test::inside(*model).activateSession(peerID, [](HostPeer& peer) {
      peer.supportsSessionFeatures = true;
      peer.preferences = {core::VideoQualityProfile::automatic, true, width, 60};
    });
    core::Message start;
    start.kind = core::MessageKind::start;
    start.displayID = test::inside(*model).displays().front().id;
    start.viewport = core::PixelSize{width, height};
    test::inside(*model).handleStart(peerID, start);
    if (!test::pumpUntil(
            queue, [&] { return test::inside(*model).mediaReady(); }, 5000ms)) {
      std::fprintf(stderr, "no stream: %s\n", model->error().value_or("time-out").c_str());
      return std::nullopt;
    }
    bench::runQueueFor(queue, seconds);
    if (received == 0) std::fprintf(stderr, "session %d: no frame reached the client\n", session + 1);
    client->onClose = nullptr;
    client->close();
    test::pumpUntil(
        queue, [&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); },
        3000ms);
    // The memory goes back a second after the capture stopped.
    bench::runQueueFor(queue, 1.5);
    sizes.push_back(residentMiB());
  }
  model.reset();
  queue.runFor(50ms);
  runtime.shutdown();
  return sizes;
}

void print(const char* name, const std::vector<double>& sizes) {
  std::printf("  %-28s before %6.1f MiB | idle after sessions:", name, sizes[0]);
  for (std::size_t i = 1; i < sizes.size(); ++i) std::printf(" %6.1f", sizes[i]);
  std::printf(" MiB | last / before %.2fx (target <= 1.5x)\n", sizes.back() / sizes[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator set up as the host programs set it up.
  tuneAllocatorForStreaming();
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  // Each variant runs in a process of its own, so that neither inherits what
  // the other's allocator holds: "--variant returned|kept" runs one.
  std::string variant;
  if (argc > 2 && std::string(argv[1]) == "--variant") {
    variant = argv[2];
    argv[1] = argv[0];
    argv += 2;
    argc -= 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : smoke ? 1.0 : 5.0;
  if (variant.empty()) {
    std::printf("%dx%d h264 full-motion scene, %.0f s per session, three sessions, one process per line\n",
                width, height, seconds);
    std::fflush(stdout);
    for (const char* name : {"returned", "kept"}) {
      const std::string command = std::string("/proc/") + std::to_string(getpid()) + "/exe --variant " +
                                  name + " " + std::to_string(seconds) + (smoke ? " --smoke" : "") +
                                  " 2>/dev/null";
      if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
  }

  const auto cores = bench::splitCores();
  test::XvfbServer server(width, height);
  if (!server.isRunning()) {
    std::fprintf(stderr, "Xvfb could not be started: %s\n", server.failure().c_str());
    return 1;
  }
  test::ScreenPainter painter(server.displayName(), test::ScreenPainter::Scene::fullMotionVideo, cores.scene);
  if (!painter.waitUntilShowing(10s)) {
    std::fprintf(stderr, "the scene did not start\n");
    return 1;
  }
  const bool returnMemory = variant == "returned";
  const auto sizes = threeSessions(server.displayName(), seconds, returnMemory);
  if (!sizes) return 1;
  print(returnMemory ? "memory returned at idle" : "memory kept by the allocator", *sizes);
  return 0;
}
