// Capture-to-access-unit latency and sustained frame rate of the capture
// engine on a GNOME Wayland desktop (a headless mutter sending PipeWire screen
// casts), beside the X11 backend on an Xvfb screen of the same size. Both show
// a terminal scrolling text as fast as it can: foot on Wayland, the text scene
// of the test painter on X11.
// Run by hand: bench_wayland_capture [--smoke] [seconds per run].
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/CaptureEngineRun.hpp"
#include "bench/SmokeMode.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/interop/HeadlessMutter.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/XvfbServer.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// Both virtual screens and the requested viewport use this size, so the two printed rows compare
// like with like.
constexpr int width = 1280;
constexpr int height = 720;

// RUSAGE_SELF adds up all threads of this process, encoder threads included, but leaves out other
// processes such as the compositor or X server.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed separately, so no carry is needed: 1 s + 700000 us user
  // and 0 s + 400000 us system give 1 + 1.1 = 2.1.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Prints one result row per call; a failed run prints its error instead and returns, so main still
// goes on to the next backend.
void runEngine(const char* name, core::AsioMainQueue& queue, std::shared_ptr<ScreenCapturer> capturer,
               double seconds, double warmUp) {
  auto engine =
      CaptureEngine::make(queue, std::move(capturer), std::make_shared<FFmpegVideoEncoderFactory>(2));
  CaptureStartRequest request;
  request.viewport = {width, height};
  request.preferences = {core::VideoQualityProfile::automatic, true, 1920, 60};
  request.videoCodec = core::VideoCodec::h264;
  double cpu = 0;
  // The opening call stores the CPU total so far and the closing call replaces it with the
  // difference: 2.0 s at open and 3.5 s at close leave 1.5.
  const auto run = bench::runCaptureEngine(queue, *engine, request, warmUp, seconds, [&](bool open) {
    cpu = open ? cpuSeconds() : cpuSeconds() - cpu;
  });
  if (!run) {
    std::printf("%-28s %s\n", name, run.error().c_str());
    return;
  }
  const auto& latencies = run->latencies;
  // CPU time is divided by the number of latency samples, so 1.5 s over 300 samples prints 5.0 ms;
  // with no samples it prints NAN instead of dividing by zero.
  std::printf("%-28s latency median %6.1f ms  p95 %6.1f ms  %5.1f fps  %5.1f ms CPU/frame (this process)\n",
              name, latencies.median(), latencies.percentile(0.95), run->unitsPerSecond(),
              (latencies.size() == 0) ? NAN : cpu * 1000 / static_cast<double>(latencies.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  // A given duration wins over the smoke default, while the warm-up still follows the flag:
  // --smoke with 3 means 3 s runs after 0.5 s.
  const double seconds = argc > 1 ? std::atof(argv[1]) : smoke ? 1.0 : 5.0;
  const double warmUp = smoke ? 0.5 : 1.5;
  std::printf("capture -> H.264 access unit at %dx%d, 60 fps asked, scrolling terminal, %.1f s a run\n",
              width, height, seconds);
  {
    // The block destroys the compositor before the X server is constructed, so the two desktops
    // don't compete for the machine.
    test::HeadlessMutter compositor(width, height);
    if (!compositor.isRunning()) {
      std::printf("%-28s not run: %s\n", "mutter (GNOME Wayland)", compositor.failure().c_str());
    } else {
      compositor.startClient(
          {"foot", "sh", "-c", "yes 'the quick brown fox jumps over the lazy dog 0123456789'"});
      core::AsioMainQueue queue;
      // Gives the terminal time to open and start scrolling before capture begins.
      queue.runFor(700ms);
      runEngine("mutter (GNOME Wayland)", queue,
                std::make_shared<MutterScreenCapturer>(
                    queue, std::make_shared<MutterDesktop>(compositor.busAddress())),
                seconds, warmUp);
    }
  }
  {
    test::XvfbServer server(width, height);
    if (!server.isRunning()) {
      std::printf("%-28s not run: %s\n", "X11 (Xvfb)", server.failure().c_str());
    } else {
      // Declared after the server, so it is destroyed first, while its display still exists.
      test::ScreenPainter painter(server.displayName(), test::ScreenPainter::Scene::scrollingText);
      core::AsioMainQueue queue;
      queue.runFor(300ms);
      runEngine("X11 (Xvfb, anchor)", queue, std::make_shared<X11ScreenCapturer>(queue, server.displayName()),
                seconds, warmUp);
    }
  }
  // A desktop that didn't start or a failed run also ends here, so only the printed rows tell the
  // outcome.
  return 0;
}
