// The desktop's sound on its way into a session, against a real PulseAudio
// server the bench starts on a private socket: a null sink as the speakers and
// paplay playing a 440 Hz tone into it with the server's default latency, as a
// desktop player does. Nothing else records the speakers.
//
// Start: the sound source exists from the launch on (as in the host) and is
// started again and again, with the speakers playing or isolated right after
// the start (as the host isolates them when the stream is announced). For each
// start: the delay until the first packet and until the first packet of the
// tone, and the seconds of silence before the tone. The anchor is the same
// with a second program recording the speakers at 20 ms, which keeps them
// rendering in small steps whatever the source does.
//
// Stall: runs of 6 s of the tone with the main thread stalled for 300 ms in
// the middle; phase breaks in what arrived and frames the source dropped. The
// anchor is the same runs without a stall.
//
// Prints figures; never fails on a time. Run by hand: bench_system_sound
// [--smoke]; for a busy machine, run it beside busy loops on every core.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/SmokeMode.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "host/audio/AudioOutputIsolator.hpp"
#include "host/audio/SystemAudioPacketizer.hpp"
#include "platform/BootIdentity.hpp"
#include "platform/pulse/PulseOutputRouting.hpp"
#include "platform/pulse/PulseSystemAudioSource.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/PrivatePulseServer.hpp"
#include "tests/support/interop/ToneAnalysis.hpp"

using namespace kestrune;
using test::monoFromPCM16;
using test::phaseBreaks;
using test::rms;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A private PulseAudio server with a null sink "speakers", and a tone on it.
class SoundServer {
 public:
  bool launch() {
    auto pulse = test::PrivatePulseServer::prepare("sound-bench");
    folder_ = pulse.folder;
    pulse.command.push_back("--log-level=error");
    server_ = std::make_unique<test::ChildProcess>(pulse.command);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      PulseOutputRouting routing(200ms);
      if (routing.snapshot()) return makeTone();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool playTone() {
    player_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{"paplay", tone_.string()});
    PulseOutputRouting routing;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (auto snapshot = routing.snapshot(); snapshot && !snapshot->streams.empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ~SoundServer() {
    player_.reset();
    server_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

 private:
  bool makeTone() {
    tone_ = folder_ / "tone.wav";
    const std::string command =
        "sox -q -n -r 48000 -c 2 -b 16 " + tone_.string() + " synth 600 sine 440 vol 0.5";
    return std::system(command.c_str()) == 0;
  }

  fs::path folder_;
  fs::path tone_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> player_;
};

struct Arrival {
  Clock::time_point at;
  double loudness;
  double seconds;
};

struct Capture {
  core::AsioMainQueue queue;
  PulseSystemAudioSource source{queue};
  std::vector<Arrival> arrivals;
  std::vector<float> samples;

  bool start() {
    arrivals.clear();
    samples.clear();
    return source.start(
        [this](const AudioSampleBuffer& buffer) {
          for (const auto& packet : SystemAudioPacketizer::packetize(buffer, 1, nullptr)) {
            const auto mono = monoFromPCM16(packet.samples);
            arrivals.push_back({Clock::now(), rms(mono), mono.size() / 48'000.0});
            samples.insert(samples.end(), mono.begin(), mono.end());
          }
        },
        [](const std::string&) {});
  }
};

struct StartFigures {
  std::vector<double> firstPacket;
  std::vector<double> firstTone;
  std::vector<double> silenceFirst;
  std::vector<double> isolated;
};

void printSeries(const char* what, const std::vector<double>& values, double scale, const char* unit) {
  std::printf("    %-28s", what);
  double worst = 0;
  for (double v : values) {
    std::printf(" %6.1f", v * scale);
    worst = std::max(worst, v);
  }
  std::printf("   (worst %.1f %s)\n", worst * scale, unit);
}

StartFigures measureStarts(Capture& capture, bool isolating, int starts) {
  StartFigures figures;
  for (int i = 0; i < starts; ++i) {
    test::ManualMainQueue isolatorQueue;
    AudioOutputIsolator isolator(isolatorQueue, std::make_shared<PulseOutputRouting>(), std::nullopt,
                                 &BootIdentity::current);
    const auto started = Clock::now();
    if (!capture.start()) {
      std::printf("    the source did not start\n");
      continue;
    }
    // As the host does when the stream is announced: asked, not waited for.
    std::optional<Clock::time_point> isolatedAt;
    if (isolating) isolator.muteForSession([&](bool) { isolatedAt = Clock::now(); });
    while (Clock::now() - started < 1000ms) {
      capture.queue.runFor(5ms);
      isolatorQueue.runPending();
    }
    if (isolating) figures.isolated.push_back(isolatedAt ? seconds(*isolatedAt - started) : 1.0);
    capture.source.stop();
    bool restored = false;
    isolator.restore([&] { restored = true; });
    const auto deadline = Clock::now() + 10s;
    while (!restored && Clock::now() < deadline) {
      isolatorQueue.runPending();
      std::this_thread::sleep_for(1ms);
    }
    if (capture.arrivals.empty()) {
      figures.firstPacket.push_back(1.0);
      figures.firstTone.push_back(1.0);
      figures.silenceFirst.push_back(0);
      continue;
    }
    const auto loud = std::find_if(capture.arrivals.begin(), capture.arrivals.end(),
                                   [](const Arrival& arrival) { return arrival.loudness > 0.1; });
    double silence = 0;
    for (auto arrival = capture.arrivals.begin(); arrival != loud; ++arrival) silence += arrival->seconds;
    figures.firstPacket.push_back(seconds(capture.arrivals.front().at - started));
    figures.firstTone.push_back(loud == capture.arrivals.end() ? 1.0 : seconds(loud->at - started));
    figures.silenceFirst.push_back(silence);
    capture.queue.runFor(300ms);
  }
  return figures;
}

void printStarts(const char* title, const StartFigures& figures) {
  std::printf("  %s\n", title);
  printSeries("first packet (ms):", figures.firstPacket, 1000, "ms");
  printSeries("first packet of tone (ms):", figures.firstTone, 1000, "ms");
  printSeries("silence before tone (ms):", figures.silenceFirst, 1000, "ms");
  if (!figures.isolated.empty()) printSeries("isolation answered (ms):", figures.isolated, 1000, "ms");
}

void measureStalls(Capture& capture, int runs, std::chrono::milliseconds length,
                   std::optional<std::chrono::milliseconds> stall) {
  std::vector<double> breaks;
  const auto droppedBefore = capture.source.droppedFrames();
  for (int i = 0; i < runs; ++i) {
    if (!capture.start()) continue;
    capture.queue.runFor(300ms);  // the first moments of a start are not what is measured
    capture.samples.clear();
    capture.queue.runFor(length / 2);
    if (stall) capture.queue.post([stall] { std::this_thread::sleep_for(*stall); });
    capture.queue.runFor(length / 2);
    breaks.push_back(static_cast<double>(phaseBreaks(capture.samples).size()));
    capture.source.stop();
    capture.queue.runFor(100ms);
  }
  std::printf("  %s\n", stall ? "with a 300 ms stall of the main thread" : "anchor: no stall");
  printSeries("phase breaks per run:", breaks, 1, "");
  std::printf("    frames dropped by the source: %llu\n",
              static_cast<unsigned long long>(capture.source.droppedFrames() - droppedBefore));
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const int starts = smoke ? 2 : 10;
  const int runs = smoke ? 1 : 10;
  const auto runLength = smoke ? 1000ms : 6000ms;

  SoundServer server;
  if (!server.launch() || !server.playTone()) {
    std::fprintf(stderr, "bench_system_sound: pulseaudio, paplay and sox are needed\n");
    return 1;
  }
  // The speakers render their whole buffer ahead while nothing asks for less.
  std::this_thread::sleep_for(500ms);
  Capture capture;
  if (!capture.source.waitUntilStandby(5s)) {
    std::fprintf(stderr, "bench_system_sound: the sound source never got ready\n");
    return 1;
  }
  capture.queue.runFor(2500ms);

  std::printf("system sound start (%d starts each), delays after the source's start:\n", starts);
  printStarts("speakers playing", measureStarts(capture, false, starts));
  printStarts("speakers isolated right after the start", measureStarts(capture, true, starts));
  {
    test::ChildProcess quickRecorder(
        {"sh", "-c", "exec parec --device=speakers.monitor --latency-msec=20 >/dev/null"});
    std::this_thread::sleep_for(300ms);
    printStarts("anchor: speakers playing, another program records them at 20 ms",
                measureStarts(capture, false, starts));
  }

  std::printf("system sound through main-thread stalls (%d runs of %.0f s):\n", runs,
              std::chrono::duration<double>(runLength).count());
  measureStalls(capture, runs, runLength, std::nullopt);
  measureStalls(capture, runs, runLength, 300ms);
  return 0;
}
