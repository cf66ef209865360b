// Host latency from frame capture to the video packet written on the TLS socket,
// at 1080p60 over loopback: the host model with the real capture engine on an
// Xvfb screen with a moving picture, streaming to our own TLS client. Printed
// beside the bare engine's capture -> access unit figure on the same screen; the
// difference is the host's own overhead (model, channel, encryption, socket).
// Measured on a moving block, a full-motion video and a scrolling text page,
// each played on cores of its own.
// Run by hand: bench_host_media_latency [--smoke] [seconds per run].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/HostLatencyStage.hpp"
#include "bench/LatencySamples.hpp"
#include "bench/SmokeMode.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
using bench::HostLatencyStage;
using bench::LatencySamples;
using bench::monotonicSeconds;

namespace {

struct HostFigures {
  LatencySamples handedToChannel;  // capture -> the model hands the packet to the channel
  LatencySamples written;          // capture -> the channel reports the packet written
  LatencySamples overhead;         // per packet: written minus handed over
  std::size_t received = 0;
  double seconds = 0;
  double sceneFps = 0;
};

// The encoder's first frames are not the steady state: warmUpSeconds pass before measuring.
std::optional<HostFigures> hostToClient(const HostLatencyStage& stage, const test::ScreenPainter& scene,
                                        double seconds, double warmUpSeconds) {
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  HostFigures figures;
  bool measuring = false;
  test::StreamingHost host(queue, runtime);
  const auto device = test::testDevice(0x33, "bench");
  host.registerDevice(device);
  stage.prepare(host, [&](HostModel::Parameters& parameters) {
    parameters.submitVideo = [&](core::TransportChannel& channel, const core::VideoPacket& packet,
                                 std::function<void(bool)> completion) {
      const double pts = packet.pts;
      const double handed = monotonicSeconds();
      if (measuring) figures.handedToChannel.add((handed - pts) * 1000);
      channel.sendVideo(packet, [&, pts, handed, completion = std::move(completion)](bool delivered) {
        const double now = monotonicSeconds();
        if (measuring && delivered) {
          figures.written.add((now - pts) * 1000);
          figures.overhead.add((now - handed) * 1000);
        }
        completion(delivered);
      });
    };
  });
  if (!host.launch(stage.engine(queue))) {
    std::fprintf(stderr, "the host did not come up\n");
    return std::nullopt;
  }
  auto& model = host.model;

  // The session is handed to the connection directly: this figure is the
  // host's side alone, without a login.
  bool ready = false;
  auto client =
      core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, device.id, device.secret, 5s);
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
    peer.preferences = HostLatencyStage::preferences;
  });
  core::Message start;
  start.kind = core::MessageKind::start;
  start.displayID = host.firstDisplay()->id;
  start.viewport = core::PixelSize{HostLatencyStage::width, HostLatencyStage::height};
  test::inside(*model).handleStart(peerID, start);
  if (!test::pumpUntil(
          queue, [&] { return test::inside(*model).mediaReady(); }, 5000ms)) {
    std::fprintf(stderr, "no stream: %s\n", model->error().value_or("time-out").c_str());
    return std::nullopt;
  }
  HostLatencyStage::runSeconds(queue, warmUpSeconds);
  measuring = true;
  const auto shownBefore = scene.framesShown();
  const auto begin = std::chrono::steady_clock::now();
  HostLatencyStage::runSeconds(queue, seconds);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  figures.sceneFps = static_cast<double>(scene.framesShown() - shownBefore) / figures.seconds;
  measuring = false;

  client->onClose = nullptr;
  client->close();
  test::pumpUntil(
      queue, [&] { return !test::inside(*model).active() && !test::inside(*model).hasMediaTask(); }, 2000ms);
  host.shutDown();
  runtime.shutdown();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : smoke ? 1.0 : 5.0;
  const double warmUpSeconds = smoke ? 0.5 : 1.5;
  const HostLatencyStage stage;
  if (!stage.ready()) return 1;
  std::printf("%dx%d at 60 fps, h264, 2 encoder threads, TLS over loopback, %.0f s per run; %s\n",
              HostLatencyStage::width, HostLatencyStage::height, seconds, stage.cores.describe().c_str());
  const bool measured = stage.forEachScene([&](const test::ScreenPainter& painter) {
    stage.engineAlone(seconds, warmUpSeconds).print("engine alone (capture -> access unit)");
    const auto host = hostToClient(stage, painter, seconds, warmUpSeconds);
    if (!host) return false;
    host->handedToChannel.print("host (capture -> handed to the channel)");
    host->written.print("host (capture -> written on the TLS socket)");
    host->overhead.print("host overhead (handed over -> written)");
    std::printf(
        "  client received %.1f packets/s of the scene's %.1f fps; target for the host's overhead: <= 1 ms "
        "median\n",
        static_cast<double>(host->received) / host->seconds, host->sceneFps);
    return true;
  });
  return measured ? 0 : 1;
}
