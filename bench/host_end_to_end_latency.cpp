// What a device feels: from frame capture on the host to the picture decoded
// on the device, at 1080p60 over loopback TLS. The host model runs with the
// real capture engine on an Xvfb screen; the device is a ConnectCore client on
// a thread, main queue and network runtime of its own (as it would be on its
// own machine), which logs in as a registered device, asks for the stream and
// decodes every access unit with libavcodec. Frames carry their capture stamp
// (the steady clock) to the device, so each one is timed from capture to
// decoded. Printed beside the bare engine's capture -> access unit figure on
// the same screen, with the stages in between (written on the host's socket,
// received by the device, the decode alone) to show where the time goes.
// Measured on a moving block, a full-motion video and a scrolling text page.
// Run by hand: bench_host_end_to_end_latency [--smoke] [seconds per run].
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/HostLatencyStage.hpp"
#include "bench/LatencySamples.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/AnnexBStream.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingHost.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
using bench::HostLatencyStage;
using bench::LatencySamples;
using bench::monotonicSeconds;

namespace {

// libavcodec's H.264 decoder as a device would run it for a live picture: one
// thread (frame threads hold frames back), low delay, every frame out as soon
// as its access unit is in.
class H264FrameDecoder {
 public:
  H264FrameDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context_) return;
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264FrameDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  H264FrameDecoder(const H264FrameDecoder&) = delete;
  H264FrameDecoder& operator=(const H264FrameDecoder&) = delete;

  bool ready() const { return context_ && packet_ && frame_; }

  // Decodes one Annex B access unit; the number of pictures it gave (0 on an error).
  int decode(std::string& annexB) {
    const auto size = annexB.size();
    // The decoder reads a little past the end of its input.
    annexB.append(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
    packet_->data = reinterpret_cast<std::uint8_t*>(annexB.data());
    packet_->size = static_cast<int>(size);
    if (avcodec_send_packet(context_, packet_) < 0) return 0;
    int pictures = 0;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      lastWidth = frame_->width;
      ++pictures;
      av_frame_unref(frame_);
    }
    return pictures;
  }

  int lastWidth = 0;

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

struct DeviceFigures {
  LatencySamples received;  // capture -> the device's channel hands the packet over
  LatencySamples decoded;   // capture -> the picture is decoded
  LatencySamples decode;    // per frame: the decode alone
  std::size_t pictures = 0;
  std::size_t errors = 0;
  int width = 0;
};

// The device on a thread of its own: logs in, starts the stream of the
// display at 1080p60 and decodes every packet until stopped.
class DecodingDevice {
 public:
  DecodingDevice(core::TrustedDevice device, std::uint16_t port, std::uint32_t displayID,
                 std::vector<int> cores)
      : thread_([this, device = std::move(device), port, displayID, cores = std::move(cores)] {
          run(device, port, displayID, cores);
        }) {}
  ~DecodingDevice() { stop(); }

  bool streaming() const { return streaming_.load(); }
  bool failed() const { return failed_.load(); }
  void measure(bool on) { measuring_.store(on); }
  // Ends the connection and the thread; the figures are final after it.
  const DeviceFigures& stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    return figures_;
  }

 private:
  void run(const core::TrustedDevice& registered, std::uint16_t port, std::uint32_t displayID,
           const std::vector<int>& cores) {
    if (!cores.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (const int core : cores) CPU_SET(core, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    core::AsioMainQueue queue;
    core::IoRuntime runtime{1};
    H264FrameDecoder decoder;
    if (!decoder.ready()) {
      std::fprintf(stderr, "libavcodec has no H.264 decoder here\n");
      failed_.store(true);
      return;
    }
    {
      test::StreamingDevice device(registered, {"session-v2", "adaptive-video-v1"});
      device.keepsPackets = false;
      std::optional<core::StreamDescription> stream;
      std::string annexB;
      device.onVideo = [&](const core::VideoPacket& packet) {
        const double arrived = monotonicSeconds();
        const bool measuring = measuring_.load();
        if (measuring) figures_.received.addSince(packet.pts);
        if (!stream || stream->generation != packet.generation) {
          const auto described = device.descriptions();
          if (described.empty() || described.back().generation != packet.generation) return;
          stream = described.back();
        }
        annexB.clear();
        if (packet.keyframe) annexB = test::AnnexBStream(*stream).bytes();
        if (!test::AnnexBStream::toAnnexB(packet.data, annexB)) {
          figures_.errors += measuring;
          return;
        }
        const int pictures = decoder.decode(annexB);
        if (pictures == 0) {
          figures_.errors += measuring;
          return;
        }
        streaming_.store(true);
        if (!measuring) return;
        figures_.decoded.addSince(packet.pts);
        figures_.decode.add((monotonicSeconds() - arrived) * 1000);
        figures_.pictures += static_cast<std::size_t>(pictures);
        figures_.width = decoder.lastWidth;
      };
      auto channel = core::SecureChannel::connect(queue, runtime, "127.0.0.1", port, registered.id,
                                                  registered.secret, 5s);
      device.start(channel);
      if (!test::pumpUntil(
              queue, [&] { return device.loggedIn() || device.closed(); }, 5000ms) ||
          !device.loggedIn()) {
        std::fprintf(stderr, "the device could not log in: %s\n",
                     device.closeReason().value_or("time-out").c_str());
        failed_.store(true);
      } else {
        core::Message start(core::MessageKind::start);
        start.displayID = displayID;
        start.viewport = core::PixelSize{HostLatencyStage::width, HostLatencyStage::height};
        start.preferences = HostLatencyStage::preferences;
        device.send(start);
        while (!stopping_.load() && !device.closed()) queue.runFor(20ms);
        if (device.closed() && !stopping_.load()) failed_.store(true);
      }
      channel->close();
      queue.runFor(50ms);
    }
    runtime.shutdown();
  }

  std::atomic<bool> streaming_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> measuring_{false};
  std::atomic<bool> stopping_{false};
  DeviceFigures figures_;
  std::thread thread_;
};

struct EndToEndFigures {
  HostLatencyStage::SendTimings sent;
  DeviceFigures device;
  HostLatencyStage::Window window;
};

std::optional<EndToEndFigures> captureToDecoded(const HostLatencyStage& stage,
                                                const test::ScreenPainter& scene,
                                                const HostLatencyStage::RunLength& length) {
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  EndToEndFigures figures;
  test::StreamingHost host(queue, runtime);
  const auto registered = test::testDevice(0x34, "bench");
  if (!stage.launch(host, queue, registered, figures.sent)) return std::nullopt;
  auto& model = host.model;

  DecodingDevice device(registered, host.port, host.firstDisplay()->id, stage.cores.scene);
  if (!test::pumpUntil(
          queue, [&] { return device.streaming() || device.failed(); }, 10000ms) ||
      device.failed()) {
    std::fprintf(stderr, "no decoded picture: %s\n", model->error().value_or("time-out").c_str());
    return std::nullopt;
  }
  figures.window = HostLatencyStage::measure(queue, scene, length, [&](bool on) {
    figures.sent.measure(on);
    device.measure(on);
  });
  const bool lost = device.failed();
  figures.device = device.stop();
  HostLatencyStage::shutDown(host, queue, runtime);
  if (lost) {
    std::fprintf(stderr, "the device lost the stream\n");
    return std::nullopt;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = HostLatencyStage::RunLength::fromArguments(argc, argv);
  const HostLatencyStage stage;
  if (!stage.ready()) return 1;
  stage.printSetting(length);
  std::printf("the device decodes with libavcodec on one thread, on the scene's cores\n");
  const bool measured = stage.forEachScene([&](const test::ScreenPainter& painter) {
    stage.engineAlone(length, painter).print("engine alone (capture -> access unit)");
    const auto run = captureToDecoded(stage, painter, length);
    if (!run) return false;
    run->sent.print(run->window.seconds);
    run->device.received.print("device (capture -> received)");
    run->device.decode.print("device decode alone (received -> decoded)", "pictures");
    run->device.decoded.print("end to end (capture -> decoded)", "pictures");
    std::printf(
        "  device decoded %.1f pictures/s (%d wide, %zu errors) of the scene's %.1f fps; target: end to end "
        "<= 12 ms median\n",
        static_cast<double>(run->device.pictures) / run->window.seconds, run->device.width,
        run->device.errors, run->window.sceneFps);
    return true;
  });
  return measured ? 0 : 1;
}
