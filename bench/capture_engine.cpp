// Capture-to-access-unit latency and sustained frame rate of the capture engine
// on an Xvfb screen, beside ffmpeg's x11grab + libx264 on the same screen, for
// three kinds of content: a moving block, a full-motion test pattern video and
// a scrolling text page. The scenes play on cores of their own; the frame rate
// delivered is printed beside the rate the scene itself reached. The encoder
// uses the threads the host would take on this machine, ffmpeg the same number.
// Run by hand: bench_capture_engine [--smoke] [--size WxH] [--threads N] [--h264-only]
// [seconds per run].
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/CaptureEngineRun.hpp"
#include "bench/CoreSplit.hpp"
#include "bench/LatencySamples.hpp"
#include "bench/SmokeMode.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/XvfbServer.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// Adds user and system time. RUSAGE_SELF covers all threads of this process, while RUSAGE_CHILDREN
// covers only children that have ended and been waited for, so a child's cost appears in it only
// after that.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// NAN stands for a figure that was not obtained. A NAN median makes print() choose the row without
// latency, which is how the ffmpeg runs are shown, and losses are filled in by runEngine() alone.
struct Figures {
  double medianMs = NAN;
  double p95Ms = NAN;
  double fps = 0;
  double sceneFps = NAN;
  double cpuMsPerFrame = NAN;
  double seconds = 0;
  std::int64_t bitrate = 0;
  std::optional<bench::FrameLosses> losses;
};

// Runs one codec through capturer, encoder and engine on a queue of its own, and turns what the
// run reports into Figures. A failed run is written to stderr and returned as nullopt, so the
// caller can go on with the next one.
std::optional<Figures> runEngine(const std::string& display, test::ScreenPainter& scene, int width,
                                 int height, core::VideoCodec codec, int threads, double seconds,
                                 double warmUpSeconds) {
  core::AsioMainQueue queue;
  auto capturer = std::make_shared<X11ScreenCapturer>(queue, display);
  auto engine = CaptureEngine::make(queue, capturer, std::make_shared<FFmpegVideoEncoderFactory>(threads));
  CaptureStartRequest request;
  request.viewport = {width, height};
  // The limit follows the longer side: 1920x1080 stays at 1920, while anything longer than 1920
  // gets 3840.
  request.preferences = {core::VideoQualityProfile::automatic, true,
                         std::max(width, height) > 1920 ? 3840 : 1920, 60};
  request.videoCodec = codec;
  std::uint64_t shownBefore = 0;
  std::uint64_t shown = 0;
  double cpu = 0;
  // The scene's painter shares the process: its time is not the engine's.
  auto engineCpu = [&] { return cpuSeconds(RUSAGE_SELF) - scene.cpuSeconds(); };
  const auto run = bench::runCaptureEngine(
      queue, *engine, request, warmUpSeconds, seconds,
      [&](bool open) {
        if (open) {
          shownBefore = scene.framesShown();
          cpu = engineCpu();
        } else {
          shown = scene.framesShown() - shownBefore;
          cpu = engineCpu() - cpu;
        }
      },
      [capturer] { return capturer->counts(); });
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().c_str());
    return std::nullopt;
  }

  const auto& latencies = run->latencies;
  Figures figures;
  figures.medianMs = latencies.median();
  figures.p95Ms = latencies.percentile(0.95);
  figures.fps = run->unitsPerSecond();
  figures.sceneFps = static_cast<double>(shown) / run->seconds;
  // Divides by the number of latency samples rather than by the scene's frames: 1.5 s of CPU over
  // 300 samples gives 5 ms per frame. With no samples the result is NAN instead of a division by
  // zero.
  figures.cpuMsPerFrame = (latencies.size() == 0) ? NAN : cpu * 1000 / static_cast<double>(latencies.size());
  figures.bitrate = run->bitrate;
  figures.losses = run->losses;
  figures.seconds = run->seconds;
  return figures;
}

// Lets ffmpeg grab the same display for the same time, discards its output and reads its frame
// count from the progress report. The caller passes the engine's H.264 bit rate where it has one,
// so both encoders work to a like target. No latency can be read this way, so those fields stay
// NAN.
std::optional<Figures> runFfmpeg(const std::string& display, const test::ScreenPainter& scene, int width,
                                 int height, int threads, double seconds, std::int64_t bitrate) {
  const std::string rate = std::to_string(bitrate);
  const std::string command =
      "ffmpeg -hide_banner -nostdin -loglevel error -nostats -progress pipe:1 -f x11grab -framerate 60 "
      "-video_size " +
      std::to_string(width) + "x" + std::to_string(height) + " -i " + display + " -t " +
      std::to_string(seconds) + " -c:v libx264 -preset ultrafast -tune zerolatency -threads " +
      std::to_string(threads) +
      " -pix_fmt yuv420p -profile:v baseline "
      "-b:v " +
      rate + " -maxrate " + rate + " -bufsize " + std::to_string(bitrate / 4) + " -f null - 2>/dev/null";
  // The children's total keeps growing over all earlier runs, so only the difference from this
  // reading belongs to this one.
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  const auto shownBefore = scene.framesShown();
  const auto begin = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[256];
  long frames = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    // The progress report repeats a running total, so the last line read holds the final count.
    if (std::strncmp(line, "frame=", 6) == 0) frames = std::atol(line + 6);
  }
  // pclose() waits for the child, which is what lets its CPU time show up in RUSAGE_CHILDREN
  // below. A non-zero exit, such as when the shell finds no ffmpeg, or a count of zero makes the
  // run fail.
  if (pclose(pipe) != 0 || frames == 0) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  Figures figures;
  // The elapsed time includes ffmpeg's start-up, so it is capped at the time asked for: 300 frames
  // in 5.4 s of a 5 s run count as 60 fps, not 55.6. The scene's rate below uses the full elapsed
  // time because its frames were counted over all of it.
  figures.fps = static_cast<double>(frames) / std::min(elapsed, seconds);
  figures.sceneFps = static_cast<double>(scene.framesShown() - shownBefore) / elapsed;
  figures.cpuMsPerFrame = (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) * 1000 / static_cast<double>(frames);
  figures.bitrate = bitrate;
  return figures;
}

// Prints one of three rows: failed, without latency, or complete. Losses follow only the complete
// row.
void print(const char* name, const std::optional<Figures>& f) {
  if (!f) {
    std::printf("  %-34s  failed\n", name);
    return;
  }
  if (std::isnan(f->medianMs)) {
    std::printf("  %-34s  %-36s  %5.1f fps of %5.1f  cpu %6.2f ms/frame  (%lld bit/s)\n", name,
                "latency not observable", f->fps, f->sceneFps, f->cpuMsPerFrame,
                static_cast<long long>(f->bitrate));
    return;
  }
  std::printf(
      "  %-34s  median %6.1f ms  p95 %6.1f ms       %5.1f fps of %5.1f  cpu %6.2f ms/frame  (%lld bit/s)\n",
      name, f->medianMs, f->p95Ms, f->fps, f->sceneFps, f->cpuMsPerFrame, static_cast<long long>(f->bitrate));
  if (f->losses) f->losses->print(f->seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // The flag has to be removed first, since the loop below would read it as a number of seconds.
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  std::optional<std::pair<int, int>> onlySize;
  bool h264Only = false;
  std::optional<double> secondsAsked;
  std::optional<int> threadsAsked;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    int w = 0;
    int h = 0;
    if (argument == "--size" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2) {
      onlySize = {w, h};
      ++i;
    } else if (argument == "--threads" && i + 1 < argc) {
      // At least one thread is used; text that is not a number also ends up as 1.
      threadsAsked = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--h264-only") {
      h264Only = true;
    } else {
      secondsAsked = std::atof(argument.c_str());
    }
  }
  // A duration given on the command line wins even in a smoke run.
  const double seconds = secondsAsked.value_or(smoke ? 1.0 : 5.0);
  const double warmUp = smoke ? 1.0 : 1.5;
  // The host's own choice for this machine, taken before the bench keeps half the cores for the scene.
  const int threads = threadsAsked.value_or(FFmpegVideoEncoderFactory::threadsForThisMachine());
  const auto cores = bench::splitCores();
  std::vector<std::pair<int, int>> sizes{{1920, 1080}};
  if (!smoke) sizes.push_back({3840, 2160});
  // A size that was asked for replaces the whole list, including the 4K entry.
  if (onlySize) sizes = {*onlySize};
  std::printf("fps: delivered of the scene's own; %s\n", cores.describe().c_str());
  for (const auto& [width, height] : sizes) {
    // Each size gets a server of its own, which lives until its three scenes are done.
    auto server = std::make_unique<test::XvfbServer>(width, height);
    if (!server->isRunning()) {
      std::fprintf(stderr, "Xvfb could not be started: %s\n", server->failure().c_str());
      return 1;
    }
    for (const auto scene :
         {test::ScreenPainter::Scene::movingBlock, test::ScreenPainter::Scene::fullMotionVideo,
          test::ScreenPainter::Scene::scrollingText}) {
      // The painter is created per scene and destroyed at the end of the pass, so two scenes never
      // play at once. The runs wait until it is showing, as they would otherwise measure an empty
      // screen.
      test::ScreenPainter painter(server->displayName(), scene, cores.scene);
      if (!painter.waitUntilShowing(10s)) {
        std::fprintf(stderr, "the scene \"%s\" did not start\n", test::ScreenPainter::name(scene));
        return 1;
      }
      std::printf("%dx%d %s, 60 fps requested, %d encoder threads, %.0f s per run\n", width, height,
                  test::ScreenPainter::name(scene), threads, seconds);
      // This run comes first because its bit rate is handed to ffmpeg below. If it fails, ffmpeg
      // runs at 12 Mbit/s instead, and the bench continues.
      const auto h264 = runEngine(server->displayName(), painter, width, height, core::VideoCodec::h264,
                                  threads, seconds, warmUp);
      print("engine h264 (capture -> access unit)", h264);
      if (!h264Only) {
        print("engine hevc (capture -> access unit)",
              runEngine(server->displayName(), painter, width, height, core::VideoCodec::hevc, threads,
                        seconds, warmUp));
      }
      print("ffmpeg x11grab + libx264", runFfmpeg(server->displayName(), painter, width, height, threads,
                                                  seconds, h264 ? h264->bitrate : 12'000'000));
      // Checked after the runs, because a scene that stopped partway would lower the rates of
      // whatever was being measured. It only adds a note and leaves the exit code at 0.
      if (!painter.isShowing()) std::printf("  (the scene stopped playing: its figures are not valid)\n");
    }
  }
  return 0;
}
