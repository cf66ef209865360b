// Host latency from frame capture to the video packet written on the TLS socket,
// at 1080p60 over loopback: the host model with the real capture engine on an
// Xvfb screen with a moving picture, streaming to our own TLS client. Printed
// beside the bare engine's capture -> access unit figure on the same screen; the
// difference is the host's own overhead (model, channel, encryption, socket).
// Measured on a moving block, a full-motion video and a scrolling text page,
// each played on cores of its own.
// Run by hand: bench_host_media_latency [--smoke] [seconds per run].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "bench/CoreSplit.hpp"
#include "bench/SmokeMode.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/model/HostModel.hpp"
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

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(std::min<double>(values.size() - 1, fraction * (values.size() - 1) + 0.5));
  return values[index];
}

constexpr int width = 1920;
constexpr int height = 1080;
const core::VideoPreferences preferences{core::VideoQualityProfile::automatic, true, 1920, 60};

void runSeconds(core::AsioMainQueue& queue, double seconds) {
  queue.runFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

// The bare engine: capture -> access unit, as the capture-engine bench measures it.
std::vector<double> engineAlone(const std::string& display, double seconds, double warmUpSeconds) {
  core::AsioMainQueue queue;
  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, display),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2));
  std::vector<double> latencies;
  bool measuring = false;
  engine->onFrame = [&](const core::VideoPacket& packet) {
    if (measuring) latencies.push_back((monotonicSeconds() - packet.pts) * 1000);
  };
  std::optional<std::vector<core::RemoteDisplay>> displays;
  engine->displays([&](auto list) {
    if (list) displays = *list;
  });
  if (!test::pumpUntil(
          queue, [&] { return displays.has_value(); }, 2000ms) ||
      displays->empty())
    return {};
  CaptureStartRequest request;
  request.display = displays->front().id;
  request.viewport = {width, height};
  request.preferences = preferences;
  std::optional<std::optional<CaptureStartFailure>> started;
  engine->start(request, [&](auto failure) { started = failure; });
  if (!test::pumpUntil(
          queue, [&] { return started.has_value(); }, 5000ms) ||
      *started)
    return {};
  runSeconds(queue, warmUpSeconds);
  measuring = true;
  runSeconds(queue, seconds);
  measuring = false;
  bool stopped = false;
  engine->stop([&] { stopped = true; });
  test::pumpUntil(
      queue, [&] { return stopped; }, 3000ms);
  return latencies;
}

struct HostFigures {
  std::vector<double> handedToChannel;  // capture -> the model hands the packet to the channel
  std::vector<double> written;          // capture -> the channel reports the packet written
  std::vector<double> overhead;         // per packet: written minus handed over
  std::size_t received = 0;
  double seconds = 0;
  double sceneFps = 0;
};

// The encoder's first frames are not the steady state: warmUpSeconds pass before measuring.
std::optional<HostFigures> hostToClient(const std::string& display, const test::ScreenPainter& scene,
                                        double seconds, double warmUpSeconds) {
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  auto secrets = std::make_shared<test::InMemorySecretStore>();
  const auto device = test::testDevice(0x33, "bench");
  core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);

  HostFigures figures;
  bool measuring = false;
  test::HostModelRig rig;
  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, display),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2));
  const auto port = test::freePort();
  auto parameters = rig.parameters(HostStore::live(secrets), false, true);
  parameters.port = port;
  parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
  parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
  // Without system integration the model makes no permission check of its
  // own; the production one for this screen says whether it may be seen.
  parameters.permissions =
      std::make_shared<X11DesktopPermissions>(std::make_shared<X11ScreenCaptureAccess>(display), nullptr);
  parameters.mediaUptime = monotonicSeconds;
  parameters.submitVideo = [&](core::TransportChannel& channel, const core::VideoPacket& packet,
                               std::function<void(bool)> completion) {
    const double pts = packet.pts;
    const double handed = monotonicSeconds();
    if (measuring) figures.handedToChannel.push_back((handed - pts) * 1000);
    channel.sendVideo(packet, [&, pts, handed, completion = std::move(completion)](bool delivered) {
      const double now = monotonicSeconds();
      if (measuring && delivered) {
        figures.written.push_back((now - pts) * 1000);
        figures.overhead.push_back((now - handed) * 1000);
      }
      completion(delivered);
    });
  };
  auto model = HostModel::make(queue, std::move(parameters));
  if (!test::pumpUntil(
          queue, [&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms) ||
      !test::pumpUntil(
          queue, [&] { return !test::inside(*model).displays().empty(); }, 5000ms)) {
    std::fprintf(stderr, "the host did not come up\n");
    return std::nullopt;
  }

  bool ready = false;
  auto client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", port, device.id, device.secret, 5s);
  client->onReady = [&] { ready = true; };
  client->onVideo = [&](const core::VideoPacket&) { figures.received += measuring ? 1 : 0; };
  client->start();
  if (!test::pumpUntil(
          queue, [&] { return ready && test::inside(*model).peers().size() == 1; }, 5000ms)) {
    std::fprintf(stderr, "the client did not connect\n");
    return std::nullopt;
  }
  const auto peerID = test::inside(*model).peers().begin()->first;
  test::inside(*model).activateSession(peerID, [](HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.preferences = preferences;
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
  runSeconds(queue, warmUpSeconds);
  measuring = true;
  const auto shownBefore = scene.framesShown();
  const auto begin = std::chrono::steady_clock::now();
  runSeconds(queue, seconds);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  figures.sceneFps = static_cast<double>(scene.framesShown() - shownBefore) / figures.seconds;
  measuring = false;

  client->onClose = nullptr;
  client->close();
  test::pumpUntil(
      queue, [&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); }, 2000ms);
  model.reset();
  queue.runFor(50ms);
  runtime.shutdown();
  return figures;
}

void print(const char* name, const std::vector<double>& values) {
  std::printf("  %-44s  median %6.2f ms  p95 %6.2f ms  (%zu packets)\n", name, percentile(values, 0.5),
              percentile(values, 0.95), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : smoke ? 1.0 : 5.0;
  const double warmUpSeconds = smoke ? 0.5 : 1.5;
  const auto cores = bench::splitCores();
  test::XvfbServer server(width, height);
  if (!server.isRunning()) {
    std::fprintf(stderr, "Xvfb could not be started: %s\n", server.failure().c_str());
    return 1;
  }
  std::printf("%dx%d at 60 fps, h264, 2 encoder threads, TLS over loopback, %.0f s per run; %s\n", width,
              height, seconds, cores.describe().c_str());
  for (const auto scene :
       {test::ScreenPainter::Scene::movingBlock, test::ScreenPainter::Scene::fullMotionVideo,
        test::ScreenPainter::Scene::scrollingText}) {
    test::ScreenPainter painter(server.displayName(), scene, cores.scene);
    if (!painter.waitUntilShowing(10s)) {
      std::fprintf(stderr, "the scene \"%s\" did not start\n", test::ScreenPainter::name(scene));
      return 1;
    }
    std::printf("%s\n", test::ScreenPainter::name(scene));
    print("engine alone (capture -> access unit)", engineAlone(server.displayName(), seconds, warmUpSeconds));
    const auto host = hostToClient(server.displayName(), painter, seconds, warmUpSeconds);
    if (!host) return 1;
    print("host (capture -> handed to the channel)", host->handedToChannel);
    print("host (capture -> written on the TLS socket)", host->written);
    print("host overhead (handed over -> written)", host->overhead);
    std::printf(
        "  client received %.1f packets/s of the scene's %.1f fps; target for the host's overhead: <= 1 ms "
        "median\n",
        static_cast<double>(host->received) / host->seconds, host->sceneFps);
    if (!painter.isShowing()) std::printf("  (the scene stopped playing: its figures are not valid)\n");
  }
  return 0;
}
