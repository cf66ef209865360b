// The desktop's sound on its way into a session, against a real PulseAudio
// server, and then PipeWire's Pulse server, that the bench starts privately:
// a null sink as the speakers and paplay playing a 440 Hz tone into it with
// the server's default latency, as a desktop player does. Nothing else
// records the speakers.
//
// Latency: what the speakers are configured with (pactl; on PipeWire also the
// length of the server's cycle, which pactl does not show) with the sound
// source made and not kept ready (sound forwarding off), kept ready (on), and
// let go again. The anchor is the same before the source exists.
//
// Start: the sound source is kept ready (as in the host with sound forwarding
// on) and started again and again, with the speakers playing, or isolated
// first and recorded from the isolation's answer on (as the host does when the
// stream is announced). For each start: the delay until the first packet and
// until the first packet of the tone, the seconds of silence before the tone,
// and the breaks in the tone's phase in its first second. The anchor is the
// same with a second program recording the speakers at 20 ms, which keeps
// them rendering in small steps whatever the source does.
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
#include "tests/support/interop/PrivatePipeWireServer.hpp"
#include "tests/support/interop/PrivatePulseServer.hpp"
#include "tests/support/interop/SinkLatency.hpp"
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

// A private PulseAudio server, or PipeWire with its Pulse server, with a null
// sink "speakers", and a tone on it.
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

  bool launchPipeWire() {
    pipewire_ = std::make_unique<test::PrivatePipeWireServer>();
    if (!pipewire_->isRunning()) {
      std::fprintf(stderr, "bench_system_sound: %s\n", pipewire_->failure().c_str());
      return false;
    }
    return makeTone();
  }

  // The speakers' configured latency, and on PipeWire the server's cycle.
  std::string speakersLatency() const {
    char text[160];
    const auto configured = test::configuredSinkLatency("speakers");
    std::snprintf(text, sizeof text, "%9.0f us configured (pactl)", configured.value_or(-1));
    std::string line = text;
    if (pipewire_) {
      std::snprintf(text, sizeof text, ", cycle %6.0f us (pw-profiler)",
                    pipewire_->cycleMicroseconds().value_or(-1));
      line += text;
    }
    return line;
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
    pipewire_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

 private:
  bool makeTone() {
    tone_ = (pipewire_ ? pipewire_->folder() : folder_) / "tone.wav";
    const std::string command =
        "sox -q -n -r 48000 -c 2 -b 16 " + tone_.string() + " synth 600 sine 440 vol 0.5";
    return std::system(command.c_str()) == 0;
  }

  fs::path folder_;
  fs::path tone_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::PrivatePipeWireServer> pipewire_;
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
  std::vector<double> firstSecondBreaks;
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
    // As the host does when the stream is announced: the speakers are
    // switched, and the sound records from the answer on.
    std::optional<Clock::time_point> isolatedAt;
    bool recording = false;
    if (isolating) {
      isolator.muteForSession([&](bool) {
        isolatedAt = Clock::now();
        recording = capture.start();
      });
    } else {
      recording = capture.start();
    }
    // A second of sound after the first packet, however late it came (at most 3 s).
    auto wholeSecondIn = [&] {
      return !capture.arrivals.empty() && Clock::now() - capture.arrivals.front().at >= 1100ms;
    };
    while (Clock::now() - started < 3000ms && (Clock::now() - started < 1500ms || !wholeSecondIn())) {
      capture.queue.runFor(5ms);
      isolatorQueue.runPending();
    }
    if (isolating) figures.isolated.push_back(isolatedAt ? seconds(*isolatedAt - started) : 1.0);
    capture.source.stop();
    if (!recording) std::printf("    the source did not start\n");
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
      figures.firstSecondBreaks.push_back(100);
      continue;
    }
    const auto firstSecond = std::min<std::size_t>(capture.samples.size(), 48'000);
    figures.firstSecondBreaks.push_back(
        static_cast<double>(phaseBreaks({capture.samples.begin(),
                                         capture.samples.begin() + static_cast<std::ptrdiff_t>(firstSecond)})
                                .size() +
                            (48'000 - firstSecond) / 480));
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
  printSeries("breaks in the first second:", figures.firstSecondBreaks, 1, "");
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

// The speakers' latency with the source absent, made, kept ready and let go.
void measureLatency(SoundServer& server, Capture& capture) {
  std::printf("  speakers' latency:\n");
  std::this_thread::sleep_for(1000ms);
  std::printf("    source made, not kept ready (sound off): %s\n", server.speakersLatency().c_str());
  capture.source.keepReady(true);
  capture.source.waitUntilStandby(5s);
  std::this_thread::sleep_for(1000ms);
  std::printf("    kept ready (sound on):                   %s\n", server.speakersLatency().c_str());
  capture.source.keepReady(false);
  std::this_thread::sleep_for(1000ms);
  std::printf("    let go again (sound off):                %s\n", server.speakersLatency().c_str());
}

// Everything measured on one server.
bool measureServer(SoundServer& server, int starts, bool isolation, bool stalls, int runs,
                   std::chrono::milliseconds runLength) {
  if (!server.playTone()) {
    std::fprintf(stderr, "bench_system_sound: paplay's stream never appeared\n");
    return false;
  }
  // The speakers render their whole buffer ahead while nothing asks for less.
  std::this_thread::sleep_for(1000ms);
  std::printf("  anchor: speakers' latency before the source exists: %s\n", server.speakersLatency().c_str());
  Capture capture;
  measureLatency(server, capture);

  capture.source.keepReady(true);
  if (!capture.source.waitUntilStandby(5s)) {
    std::fprintf(stderr, "bench_system_sound: the sound source never got ready\n");
    return false;
  }
  capture.queue.runFor(2500ms);
  std::printf("  sound start (%d starts each), delays after the start (isolated: after the request):\n",
              starts);
  printStarts("speakers playing", measureStarts(capture, false, starts));
  if (isolation) printStarts("speakers isolated first", measureStarts(capture, true, starts));
  {
    test::ChildProcess quickRecorder(
        {"sh", "-c", "exec parec --device=speakers.monitor --latency-msec=20 >/dev/null"});
    std::this_thread::sleep_for(300ms);
    printStarts("anchor: speakers playing, another program records them at 20 ms",
                measureStarts(capture, false, starts));
  }
  if (!stalls) return true;
  std::printf("  sound through main-thread stalls (%d runs of %.0f s):\n", runs,
              std::chrono::duration<double>(runLength).count());
  measureStalls(capture, runs, runLength, std::nullopt);
  measureStalls(capture, runs, runLength, 300ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const int starts = smoke ? 2 : 10;
  const int runs = smoke ? 1 : 10;
  const auto runLength = smoke ? 1000ms : 6000ms;

  {
    SoundServer server;
    if (!server.launch()) {
      std::fprintf(stderr, "bench_system_sound: pulseaudio, paplay and sox are needed\n");
      return 1;
    }
    std::printf("PulseAudio:\n");
    if (!measureServer(server, starts, true, true, runs, runLength)) return 1;
  }
  {
    SoundServer server;
    if (!server.launchPipeWire()) {
      std::fprintf(stderr, "bench_system_sound: pipewire, wireplumber and pipewire-pulse are needed\n");
      return 1;
    }
    std::printf("PipeWire's Pulse server:\n");
    if (!measureServer(server, starts, true, false, runs, runLength)) return 1;
  }
  return 0;
}
