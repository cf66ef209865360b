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
#include <memory>
#include <optional>
#include <string>

#include "bench/HostLatencyStage.hpp"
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

namespace {

struct HostFigures {
  HostLatencyStage::SendTimings sent;
  std::size_t received = 0;
  HostLatencyStage::Window window;
};

std::optional<HostFigures> hostToClient(const HostLatencyStage& stage, const test::ScreenPainter& scene,
                                        const HostLatencyStage::RunLength& length) {
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  HostFigures figures;
  test::StreamingHost host(queue, runtime);
  const auto device = test::testDevice(0x33, "bench");
  if (!stage.launch(host, queue, device, figures.sent)) return std::nullopt;
  auto& model = host.model;

  // The session is handed to the connection directly: this figure is the
  // host's side alone, without a login.
  bool ready = false;
  auto client =
      core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, device.id, device.secret, 5s);
  client->onReady = [&] { ready = true; };
  client->onVideo = [&](const core::VideoPacket&) { figures.received += figures.sent.measuring ? 1 : 0; };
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
  figures.window =
      HostLatencyStage::measure(queue, scene, length, [&](bool on) { figures.sent.measure(on); });

  client->onClose = nullptr;
  client->close();
  HostLatencyStage::shutDown(host, queue, runtime);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = HostLatencyStage::RunLength::fromArguments(argc, argv);
  const HostLatencyStage stage;
  if (!stage.ready()) return 1;
  stage.printSetting(length);
  const bool measured = stage.forEachScene([&](const test::ScreenPainter& painter) {
    stage.engineAlone(length, painter).print("engine alone (capture -> access unit)");
    const auto host = hostToClient(stage, painter, length);
    if (!host) return false;
    host->sent.print(host->window.seconds);
    std::printf(
        "  client received %.1f packets/s of the scene's %.1f fps; target for the host's overhead: <= 1 ms "
        "median\n",
        static_cast<double>(host->received) / host->window.seconds, host->window.sceneFps);
    return true;
  });
  return measured ? 0 : 1;
}
