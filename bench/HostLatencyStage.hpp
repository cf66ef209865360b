#pragma once

// The stage the host latency benches play on: a 1080p Xvfb screen showing the
// realistic scenes one after another (each played on cores of its own), the
// bare engine's capture -> access unit figure on that screen as the anchor,
// and the host model set up to stream that screen to a device.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/CaptureEngineRun.hpp"
#include "bench/CoreSplit.hpp"
#include "bench/FrameLosses.hpp"
#include "bench/LatencySamples.hpp"
#include "bench/SmokeMode.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/ScreenCapturing.hpp"
#include "host/model/HostModel.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/x11/X11DesktopPermissions.hpp"
#include "platform/x11/X11ScreenCaptureAccess.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/ForwardingCapturing.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/StreamingHost.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune::bench {

class HostLatencyStage {
 public:
  static constexpr int width = 1920;
  static constexpr int height = 1080;
  static inline const core::VideoPreferences preferences{core::VideoQualityProfile::automatic, true, 1920,
                                                         60};

  // How long a bench plays each scene: [--smoke] [seconds per run].
  struct RunLength {
    double seconds = 5.0;
    // The encoder's first frames are not the steady state.
    double warmUpSeconds = 1.5;

    static RunLength fromArguments(int& argc, char** argv) {
      const bool smoke = takeSmokeFlag(argc, argv);
      RunLength length;
      length.seconds = argc > 1 ? std::atof(argv[1]) : smoke ? 1.0 : 5.0;
      length.warmUpSeconds = smoke ? 0.5 : 1.5;
      return length;
    }
  };

  // Takes the lower half of the cores for this process (see CoreSplit) and starts the screen.
  HostLatencyStage() : cores(splitCores()), server(width, height) {}

  bool ready() const {
    if (!server.isRunning())
      std::fprintf(stderr, "Xvfb could not be started: %s\n", server.failure().c_str());
    return server.isRunning();
  }

  // The first line of a bench's output: what is measured, how long, on which cores.
  void printSetting(const RunLength& length) const {
    std::printf("%dx%d at 60 fps, h264, 2 encoder threads, TLS over loopback, %.0f s per run; %s\n", width,
                height, length.seconds, cores.describe().c_str());
  }

  // Plays the moving block, the full-motion video and the scrolling text in
  // turn, running `measure` while each shows; false as soon as a scene does
  // not start or a measurement fails.
  bool forEachScene(const std::function<bool(const test::ScreenPainter&)>& measure) const {
    for (const auto scene :
         {test::ScreenPainter::Scene::movingBlock, test::ScreenPainter::Scene::fullMotionVideo,
          test::ScreenPainter::Scene::scrollingText}) {
      test::ScreenPainter painter(server.displayName(), scene, cores.scene);
      if (!painter.waitUntilShowing(std::chrono::seconds(10))) {
        std::fprintf(stderr, "the scene \"%s\" did not start\n", test::ScreenPainter::name(scene));
        return false;
      }
      std::printf("%s\n", test::ScreenPainter::name(scene));
      if (!measure(painter)) return false;
      if (!painter.isShowing()) std::printf("  (the scene stopped playing: its figures are not valid)\n");
    }
    return true;
  }

  // Pictures the screen stream handed the engine while counting, and where
  // the screen's updates went meanwhile.
  struct CaptureCounts {
    std::size_t pictures = 0;
    bool counting = false;
    std::optional<FrameLossWindow> losses;

    void count(bool on) {
      counting = on;
      if (!losses) return;
      if (on)
        losses->open();
      else
        losses->close();
    }
    void printLosses(double seconds) const {
      if (losses) losses->measured.print(seconds);
    }
  };

  // The X11 capturer, its streams' pictures counted on their way to the engine.
  class CountingCapturer final : public ScreenCapturer {
   public:
    CountingCapturer(std::shared_ptr<ScreenCapturer> inner, CaptureCounts& counts)
        : inner_(std::move(inner)), counts_(counts) {}
    void shareableContent(ContentCompletion done) override { inner_->shareableContent(std::move(done)); }
    core::Expected<std::unique_ptr<ScreenStream>, PlatformError> makeStream(
        const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
        std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) override {
      sink.onFrame = [&counts = counts_, onFrame = std::move(sink.onFrame)](ScreenFrame frame) {
        if (counts.counting && frame.image) ++counts.pictures;
        if (onFrame) onFrame(std::move(frame));
      };
      return inner_->makeStream(display, configuration, std::move(excludedWindows), std::move(sink));
    }

   private:
    std::shared_ptr<ScreenCapturer> inner_;
    CaptureCounts& counts_;
  };

  std::shared_ptr<CaptureEngine> engine(core::MainQueue& queue, CaptureCounts& counts) const {
    auto x11 = std::make_shared<X11ScreenCapturer>(queue, server.displayName());
    auto engine = CaptureEngine::make(queue, std::make_shared<CountingCapturer>(x11, counts),
                                      std::make_shared<FFmpegVideoEncoderFactory>(2));
    counts.losses.emplace([x11] { return x11->counts(); }, engine);
    return engine;
  }

  // The bare engine's run: its latencies, and per second the scene's pictures,
  // the pictures captured and the access units made.
  struct EngineRun {
    LatencySamples latencies;
    double sceneFps = 0;
    double capturedFps = 0;
    double unitsFps = 0;
    double seconds = 0;
    FrameLosses losses;

    void print(const char* name) const {
      latencies.print(name);
      std::printf("  per second: scene %.1f, captured %.1f, access units %.1f\n", sceneFps, capturedFps,
                  unitsFps);
      if (seconds > 0) losses.print(seconds);
    }
  };

  // The bare engine: capture -> access unit, as the capture-engine bench measures it.
  EngineRun engineAlone(const RunLength& length, const test::ScreenPainter& scene) const {
    core::AsioMainQueue queue;
    CaptureCounts counts;
    auto engine = this->engine(queue, counts);
    CaptureStartRequest request;
    request.viewport = {width, height};
    request.preferences = preferences;
    std::uint64_t shownBefore = 0;
    std::uint64_t shown = 0;
    auto run =
        runCaptureEngine(queue, *engine, request, length.warmUpSeconds, length.seconds, [&](bool open) {
          counts.count(open);
          if (open)
            shownBefore = scene.framesShown();
          else
            shown = scene.framesShown() - shownBefore;
        });
    if (!run) return {};
    EngineRun result;
    result.latencies = std::move(run->latencies);
    result.sceneFps = static_cast<double>(shown) / run->seconds;
    result.capturedFps = static_cast<double>(counts.pictures) / run->seconds;
    result.unitsFps = static_cast<double>(result.latencies.size()) / run->seconds;
    result.seconds = run->seconds;
    if (counts.losses) result.losses = counts.losses->measured;
    return result;
  }

  // The host's side of each packet, taken where the model hands it to the channel.
  struct SendTimings {
    LatencySamples handedToChannel;  // capture -> the model hands the packet to the channel
    LatencySamples written;          // capture -> the channel reports the packet written
    LatencySamples overhead;         // per packet: written minus handed over
    // Counted between the engine and the channel: packets the engine gave the
    // model, those that came while the previous one was still on its way, and
    // the keyframes the model asked of the engine.
    std::size_t fromEngine = 0;
    std::size_t whileInFlight = 0;
    std::size_t keyframeRequests = 0;
    LatencySamples inFlightAge;  // per packet that came while one was on its way: that one's age
    CaptureCounts capture;
    bool measuring = false;
    std::optional<double> inFlightSince;

    // Opens (true) or closes (false) the measured window.
    void measure(bool on) {
      measuring = on;
      capture.count(on);
    }

    // The host's stages, then what passed between engine and channel per second of the window.
    void print(double seconds) const {
      handedToChannel.print("host (capture -> handed to the channel)");
      written.print("host (capture -> written on the TLS socket)");
      overhead.print("host (handed to the channel -> written)");
      std::printf(
          "  per second: captured %.1f, engine -> model %.1f, handed to the channel %.1f, came while one was "
          "on its way %.1f; keyframes asked %.1f\n",
          static_cast<double>(capture.pictures) / seconds, static_cast<double>(fromEngine) / seconds,
          static_cast<double>(handedToChannel.size()) / seconds, static_cast<double>(whileInFlight) / seconds,
          static_cast<double>(keyframeRequests) / seconds);
      if (inFlightAge.size() > 0) inFlightAge.print("age of the packet on its way at such a moment");
      capture.printLosses(seconds);
    }
  };

  // The engine as the model sees it, counting what passes between them.
  class CountingCapture final : public test::ForwardingCapturing {
   public:
    CountingCapture(std::shared_ptr<ScreenCapturing> inner, SendTimings& timings)
        : ForwardingCapturing(std::move(inner)), timings_(timings) {}
    void setOutputs(Outputs outputs) override {
      outputs.frame = [&timings = timings_,
                       frame = std::move(outputs.frame)](const core::VideoPacket& packet) {
        if (timings.measuring) {
          ++timings.fromEngine;
          if (timings.inFlightSince) {
            ++timings.whileInFlight;
            timings.inFlightAge.add((monotonicSeconds() - *timings.inFlightSince) * 1000);
          }
        }
        if (frame) frame(packet);
      };
      ForwardingCapturing::setOutputs(std::move(outputs));
    }
    void requestKeyframe() override {
      if (timings_.measuring) ++timings_.keyframeRequests;
      ForwardingCapturing::requestKeyframe();
    }

   private:
    SendTimings& timings_;
  };

  // Launches a host as the desktop program runs it on this screen, minus the
  // desktop integration: the production permission check of this screen says
  // whether it may be seen, the media clock is the capture's own, and each
  // packet's way through the channel is timed into `timings`. The device is
  // registered; false (said on stderr) when the host did not come up.
  bool launch(test::StreamingHost& host, core::MainQueue& queue, const core::TrustedDevice& device,
              SendTimings& timings) const {
    host.registerDevice(device);
    host.systemIntegration = false;
    host.configure = [display = server.displayName(), &timings](HostModel::Parameters& parameters) {
      parameters.permissions =
          std::make_shared<X11DesktopPermissions>(std::make_shared<X11ScreenCaptureAccess>(display), nullptr);
      parameters.mediaUptime = monotonicSeconds;
      if (parameters.capture)
        parameters.capture = std::make_shared<CountingCapture>(parameters.capture, timings);
      parameters.submitVideo = [&timings](core::TransportChannel& channel, const core::VideoPacket& packet,
                                          std::function<void(bool)> completion) {
        const double pts = packet.pts;
        const double handed = monotonicSeconds();
        if (timings.measuring) timings.handedToChannel.add((handed - pts) * 1000);
        timings.inFlightSince = handed;
        channel.sendVideo(packet,
                          [&timings, pts, handed, completion = std::move(completion)](bool delivered) {
                            const double now = monotonicSeconds();
                            timings.inFlightSince.reset();
                            if (timings.measuring && delivered) {
                              timings.written.add((now - pts) * 1000);
                              timings.overhead.add((now - handed) * 1000);
                            }
                            completion(delivered);
                          });
      };
    };
    if (host.launch(engine(queue, timings.capture))) return true;
    std::fprintf(stderr, "the host did not come up\n");
    return false;
  }

  // Waits (bounded) until the session the device closed has ended its capture,
  // then stops the host and its I/O runtime.
  static void shutDown(test::StreamingHost& host, core::AsioMainQueue& queue, core::IoRuntime& runtime) {
    using namespace std::chrono_literals;
    test::pumpUntil(
        queue,
        [&] { return !test::inside(*host.model).active() && !test::inside(*host.model).hasMediaTask(); },
        2000ms);
    host.shutDown();
    runtime.shutdown();
  }

  struct Window {
    double seconds = 0;
    double sceneFps = 0;  // the pictures the scene showed meanwhile
  };

  // Lets the stream settle, then runs the queue for the measured seconds with
  // `measuring` switched on around them.
  static Window measure(core::AsioMainQueue& queue, const test::ScreenPainter& scene, const RunLength& length,
                        const std::function<void(bool)>& measuring) {
    runQueueFor(queue, length.warmUpSeconds);
    measuring(true);
    const auto shownBefore = scene.framesShown();
    const auto begin = std::chrono::steady_clock::now();
    runQueueFor(queue, length.seconds);
    Window window;
    window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    window.sceneFps = static_cast<double>(scene.framesShown() - shownBefore) / window.seconds;
    measuring(false);
    return window;
  }

  CoreSplit cores;
  test::XvfbServer server;
};

}  // namespace kestrune::bench
