// Capture and speaker isolation against a real PulseAudio server that this
// test starts itself on a private socket, with a null sink as the "speakers"
// and paplay playing a 440 Hz tone into it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "core/runtime/AsioMainQueue.hpp"
#include "host/audio/AudioOutputIsolator.hpp"
#include "host/audio/SystemAudioPacketizer.hpp"
#include "platform/BootIdentity.hpp"
#include "platform/pulse/PulseOutputRouting.hpp"
#include "platform/pulse/PulseSystemAudioSource.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/PrivatePulseServer.hpp"
#include "tests/support/interop/SinkLatency.hpp"
#include "tests/support/interop/ToneAnalysis.hpp"
#include "tests/support/interop/UnderCI.hpp"

extern char** environ;

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* ours = AudioOutputIsolator::isolationSink;

using test::dominantFrequency;
using test::monoFromPCM16;
using test::phaseBreaks;
using test::rms;

bool onPath(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A child process, killed and reaped when it goes out of scope.
class Child {
 public:
  Child() = default;
  // Standard output goes to `output` (nothing: /dev/null), or into `pipeEnd`.
  Child(const std::vector<std::string>& argv, const std::optional<fs::path>& output, int pipeEnd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string target = output ? output->string() : "/dev/null";
    if (pipeEnd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, pipeEnd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // SIGTERM, then SIGKILL after two seconds.
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    const auto deadline = Clock::now() + 2s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<float> tail(const std::vector<float>& samples, std::size_t count) {
  if (samples.size() <= count) return samples;
  return {samples.end() - static_cast<std::ptrdiff_t>(count), samples.end()};
}

// An independent recorder (parec) on one source, read as it goes.
class Probe {
 public:
  explicit Probe(const std::string& source, int latencyMilliseconds = 20) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    reader_ = ends[0];
    recorder_ = Child({"parec", "--device=" + source, "--format=s16le", "--rate=48000", "--channels=2",
                       "--latency-msec=" + std::to_string(latencyMilliseconds)},
                      std::nullopt, ends[1]);
    ::close(ends[1]);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    recorder_.stop();
    if (reader_ >= 0) ::close(reader_);
  }

  // Reads until the last `count` samples are louder than `level`, at most `limit`.
  bool hearsSound(std::size_t count, double level, std::chrono::milliseconds limit) {
    return readUntil(count, limit, [&](double loudness) { return loudness > level; });
  }
  // Reads until the last `count` samples are quieter than `level`, at most `limit`.
  bool hearsSilence(std::size_t count, double level, std::chrono::milliseconds limit) {
    return readUntil(count, limit, [&](double loudness) { return loudness < level; });
  }
  // Drops what was heard so far, then reads until `count` samples came, at most `limit`.
  std::vector<float> collect(std::size_t count, std::chrono::milliseconds limit) {
    samples_.clear();
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && samples_.size() < count) readFor(50ms);
    return samples_;
  }
  // Drops what was heard so far, then reads for `duration`.
  std::vector<float> listen(std::chrono::milliseconds duration) {
    samples_.clear();
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) readFor(50ms);
    return samples_;
  }

 private:
  bool readUntil(std::size_t count, std::chrono::milliseconds limit,
                 const std::function<bool(double)>& done) {
    samples_.clear();
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      readFor(50ms);
      if (samples_.size() >= count && done(rms(tail(samples_, count)))) return true;
    }
    return false;
  }

  void readFor(std::chrono::milliseconds duration) {
    pollfd ready{reader_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(duration.count())) != 1) return;
    std::uint8_t buffer[16'384];
    const ssize_t n = ::read(reader_, buffer, sizeof buffer);
    if (n <= 0) return;
    pending_.insert(pending_.end(), buffer, buffer + n);
    const std::size_t whole = pending_.size() / 4 * 4;
    const auto mono = monoFromPCM16(core::Bytes(pending_.begin(), pending_.begin() + whole));
    samples_.insert(samples_.end(), mono.begin(), mono.end());
    pending_.erase(pending_.begin(), pending_.begin() + whole);
  }

  int reader_ = -1;
  Child recorder_;
  core::Bytes pending_;
  std::vector<float> samples_;
};

// The isolator asks the server on a thread of its own; its answers come
// through the main queue, which these run until they are there.
template <class Answer>
Answer awaitAnswer(test::ManualMainQueue& main, const std::function<void(std::function<void(Answer)>)>& ask) {
  std::optional<Answer> answer;
  ask([&](Answer value) { answer = value; });
  const auto deadline = Clock::now() + 10s;
  while (!answer && Clock::now() < deadline) {
    main.runPending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(answer) << "the isolator never answered";
  return answer.value_or(Answer{});
}
bool isolate(test::ManualMainQueue& main, AudioOutputIsolator& isolator) {
  return awaitAnswer<bool>(main, [&](auto done) { isolator.muteForSession(done); });
}
bool recover(test::ManualMainQueue& main, AudioOutputIsolator& isolator) {
  return awaitAnswer<bool>(main, [&](auto done) { isolator.recoverAtLaunch(done); });
}
void giveBack(test::ManualMainQueue& main, AudioOutputIsolator& isolator) {
  awaitAnswer<bool>(main, [&](auto done) { isolator.restore([done] { done(true); }); });
}

class PulseAudioInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "paplay", "parec", "sox"}) {
      if (onPath(tool)) continue;
      if (test::underCI()) FAIL() << tool << " is not installed (scripts/bootstrap installs it)";
      GTEST_SKIP() << tool << " is not installed (scripts/bootstrap installs it)";
    }
    // Everything of ours and every tool we start talks to this server only.
    auto pulse = test::PrivatePulseServer::prepare("pulse");
    folder_ = pulse.folder;
    ::unsetenv("DISPLAY");
    pulse.command.push_back("--log-target=stderr");
    server_ = Child(pulse.command, folder_ / "server.log");
    const auto deadline = Clock::now() + 10s;
    while (!serverAnswers()) {
      if (!server_.running() || Clock::now() > deadline) {
        if (test::underCI()) FAIL() << "pulseaudio did not start";
        GTEST_SKIP() << "pulseaudio did not start here";
      }
      std::this_thread::sleep_for(50ms);
    }
    tone_ = folder_ / "tone.wav";
    ASSERT_EQ(std::system(
                  ("sox -q -n -r 48000 -c 2 -b 16 " + tone_.string() + " synth 30 sine 440 vol 0.5").c_str()),
              0);
  }

  void TearDown() override {
    tonePlayer_.stop();
    server_.stop();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  bool serverAnswers() {
    PulseOutputRouting routing(200ms);
    return routing.snapshot().has_value();
  }

  // Starts paplay and waits until its stream shows up on the server. A
  // player that does not ask for a latency (0) gets the server's two seconds,
  // as most desktop players do.
  std::optional<std::uint32_t> playTone(int latencyMilliseconds = 20) {
    std::vector<std::string> argv{"paplay", tone_.string()};
    if (latencyMilliseconds > 0)
      argv.insert(argv.begin() + 1, "--latency-msec=" + std::to_string(latencyMilliseconds));
    tonePlayer_ = Child(argv, std::nullopt);
    PulseOutputRouting routing;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (auto snapshot = routing.snapshot(); snapshot && !snapshot->streams.empty())
        return snapshot->streams.front().index;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "paplay's stream never appeared";
    return std::nullopt;
  }

  AudioOutputRouting::Snapshot snapshot() {
    PulseOutputRouting routing;
    auto snapshot = routing.snapshot();
    EXPECT_TRUE(snapshot);
    return snapshot.value_or(AudioOutputRouting::Snapshot{});
  }

  fs::path journalPath() const { return folder_ / "xdg-state" / "Kestrune" / "audio-mute-journal.json"; }

  fs::path folder_;
  fs::path tone_;
  Child server_;
  Child tonePlayer_;
};

// Collects the packets of our capture on the main queue.
struct Capture {
  core::AsioMainQueue queue;
  PulseSystemAudioSource source{queue};
  std::vector<float> samples;
  std::size_t packets = 0;
  bool allPCM16 = true;
  // When each packet arrived, and how loud it was.
  struct Arrival {
    Clock::time_point at;
    double loudness;
    double seconds;
  };
  std::vector<Arrival> arrivals;

  bool start() {
    return source.start(
        [this](const AudioSampleBuffer& buffer) {
          for (const auto& packet : SystemAudioPacketizer::packetize(buffer, 5, nullptr)) {
            ++packets;
            allPCM16 = allPCM16 && packet.codec == core::AudioCodec::pcm16 && packet.generation == 5;
            const auto mono = monoFromPCM16(packet.samples);
            arrivals.push_back({Clock::now(), rms(mono), mono.size() / 48'000.0});
            samples.insert(samples.end(), mono.begin(), mono.end());
          }
        },
        [](const std::string&) {});
  }
  // Runs the main queue for a while and returns what arrived meanwhile.
  std::vector<float> listen(std::chrono::milliseconds duration) {
    samples.clear();
    queue.runFor(duration);
    return samples;
  }
  // Runs the main queue until the last `count` samples carry sound, for at most
  // `limit`: a null sink renders about a second ahead when a stream starts or
  // moves onto it, and its monitor stays quiet meanwhile.
  std::vector<float> listenForSound(std::size_t count, std::chrono::milliseconds limit) {
    samples.clear();
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      queue.runFor(100ms);
      if (samples.size() >= count && rms(tail(samples, count)) > 0.05) break;
    }
    return samples;
  }
};

TEST_F(PulseAudioInterop, CapturesTheDesktopsSoundAsPCM16) {
  Capture capture;
  ASSERT_TRUE(capture.start());
  playTone();
  const auto heard = capture.listenForSound(16'384, 8000ms);
  ASSERT_GE(heard.size(), 16'384u) << "too little sound arrived";
  const auto steady = tail(heard, 16'384);
  EXPECT_GT(rms(steady), 0.1);
  EXPECT_NEAR(dominantFrequency(steady), 440, 4);
  EXPECT_TRUE(capture.allPCM16);
  EXPECT_GT(capture.packets, 0u);
  capture.source.stop();
  EXPECT_TRUE(capture.listen(100ms).empty()) << "nothing is delivered after stop";
}

TEST_F(PulseAudioInterop, IsolationSilencesTheSpeakersWhileTheCaptureGoesOn) {
  Capture capture;
  ASSERT_TRUE(capture.start());
  Probe speakers("speakers.monitor");
  const auto tone = playTone();
  ASSERT_TRUE(tone);
  ASSERT_TRUE(speakers.hearsSound(9600, 0.1, 5000ms)) << "the probe never heard the speakers";
  capture.listen(100ms);

  test::ManualMainQueue main;
  AudioOutputIsolator isolator(main, std::make_shared<PulseOutputRouting>(), std::nullopt,
                               &BootIdentity::current);
  ASSERT_EQ(isolator.journalPath(), journalPath());
  ASSERT_TRUE(isolate(main, isolator));
  EXPECT_TRUE(fs::exists(journalPath()));
  const auto isolated = snapshot();
  EXPECT_EQ(isolated.defaultSink, ours);
  ASSERT_EQ(isolated.streams.size(), 1u);
  EXPECT_EQ(isolated.streams[0].index, *tone);
  EXPECT_EQ(isolated.streams[0].sinkName, ours);

  // What the sink had rendered before the move still drains out of its monitor
  // (about a second on a null sink); after that, silence, and it stays so.
  ASSERT_TRUE(speakers.hearsSilence(4800, 0.001, 5000ms)) << "the speakers still play";
  const auto afterwards = speakers.collect(24'000, 2000ms);
  EXPECT_GE(afterwards.size(), 9600u);
  EXPECT_LT(rms(afterwards), 0.001) << "the speakers play again during the isolation";

  const auto heard = capture.listenForSound(9600, 8000ms);
  ASSERT_GE(heard.size(), 9600u);
  const auto steady = tail(heard, 9600);
  EXPECT_GT(rms(steady), 0.1) << "the capture did not follow the sound to the private sink";
  EXPECT_NEAR(dominantFrequency(steady), 440, 6);

  giveBack(main, isolator);
  const auto restored = snapshot();
  EXPECT_EQ(restored.defaultSink, "speakers");
  EXPECT_FALSE(restored.hasSink(ours));
  ASSERT_EQ(restored.streams.size(), 1u);
  EXPECT_EQ(restored.streams[0].sinkName, "speakers");
  EXPECT_FALSE(fs::exists(journalPath()));
  EXPECT_TRUE(speakers.hearsSound(9600, 0.1, 5000ms)) << "the speakers did not play again";
}

// What a device hears of a start: when the tone came, and how much came
// before it that was not the tone.
struct SoundStart {
  Clock::duration toneAfter;
  double silenceFirst = 0;
  double quietSeconds = 0;
  std::string quietPackets;
};

SoundStart soundStart(const Capture& capture, Clock::time_point started) {
  SoundStart start;
  const auto loud = std::find_if(capture.arrivals.begin(), capture.arrivals.end(),
                                 [](const auto& arrival) { return arrival.loudness > 0.1; });
  start.toneAfter = loud == capture.arrivals.end() ? Clock::duration::max() : loud->at - started;
  for (auto arrival = capture.arrivals.begin(); arrival != loud; ++arrival)
    start.silenceFirst += arrival->seconds;
  std::ostringstream quiet;
  for (std::size_t i = 0; i < capture.arrivals.size(); ++i) {
    const auto& arrival = capture.arrivals[i];
    if (arrival.loudness >= 0.05) continue;
    start.quietSeconds += arrival.seconds;
    quiet << " packet " << i << " at " << std::chrono::duration<double>(arrival.at - started).count()
          << " s: " << arrival.loudness;
  }
  start.quietPackets = quiet.str();
  return start;
}

// The host isolates the speakers as a stream's configuration goes out, and
// the run's sound records only once they are switched; its sound source is
// kept ready from the moment sound forwarding is switched on. Either way the
// sound comes with the picture: the tone that was playing all along within
// 0.3 s of the start, whole from its first moment (no break in its phase, no
// silence) for a second. Nothing else records the speakers here: a recording
// with a short latency would keep them rendering in small steps and hide a
// recording that starts late.
TEST_F(PulseAudioInterop, SoundStartsWithTheStreamWhetherOrNotTheSpeakersAreIsolated) {
  // A desktop player: the server's two seconds of latency. It plays before the
  // host launches, so the speakers have rendered all they could ahead.
  ASSERT_TRUE(playTone(0));
  std::this_thread::sleep_for(500ms);
  Capture capture;
  capture.source.keepReady(true);
  ASSERT_TRUE(capture.source.waitUntilStandby(5s));
  capture.listen(2500ms);
  // Each kind of start after each: a start on the sink of the run before, and
  // after the speakers were isolated and given back.
  for (const bool isolating : {false, false, true, true, false, true}) {
    SCOPED_TRACE(isolating ? "speakers isolated" : "speakers playing");
    test::ManualMainQueue main;
    AudioOutputIsolator isolator(main, std::make_shared<PulseOutputRouting>(), std::nullopt,
                                 &BootIdentity::current);
    capture.arrivals.clear();
    capture.samples.clear();
    const auto started = Clock::now();
    // As the host does when the stream is announced: the speakers are
    // switched, and the sound records from the answer on.
    std::optional<bool> isolated;
    bool recording = false;
    if (isolating) {
      isolator.muteForSession([&](bool held) {
        isolated = held;
        recording = capture.start();
      });
    } else {
      recording = capture.start();
    }
    while (Clock::now() - started < 1500ms) {
      capture.queue.runFor(5ms);
      main.runPending();
    }
    capture.source.stop();
    EXPECT_TRUE(recording);
    if (isolating) {
      EXPECT_EQ(isolated, true) << "not isolated within 1.5 s";
    }
    giveBack(main, isolator);

    ASSERT_FALSE(capture.arrivals.empty()) << "no sound at all; dropped " << capture.source.droppedFrames();
    const auto start = soundStart(capture, started);
    EXPECT_LE(start.toneAfter, 300ms)
        << "the tone came after " << std::chrono::duration<double>(start.toneAfter).count() << " s";
    // When the sinks change before the first packet, that moment of silence
    // comes first: the tone follows it at once.
    EXPECT_LE(start.silenceFirst, 0.05) << "the sound began with " << start.silenceFirst << " s of silence";
    // Switching sinks may leave a moment of silence between two packets of
    // the tone, never more.
    EXPECT_LE(start.quietSeconds, 0.1)
        << "quiet packets among " << capture.arrivals.size() << ":" << start.quietPackets;
    // As much sound as time went by since the first packet, give or take the
    // packets' uneven arrival: nothing skipped.
    const double heard = capture.samples.size() / 48'000.0;
    const double went =
        std::chrono::duration<double>(capture.arrivals.back().at - capture.arrivals.front().at).count();
    EXPECT_GE(heard, went - 0.05) << heard << " s of sound in " << went << " s";
    ASSERT_GE(capture.samples.size(), 48'000u);
    const auto breaks = phaseBreaks({capture.samples.begin(), capture.samples.begin() + 48'000});
    std::ostringstream where;
    for (const auto at : breaks) where << " " << at / 48'000.0 << " s";
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks in the first second, at" << where.str();
    capture.listen(300ms);
  }
}

// The main thread stops now and then (a redraw, a slow reply): the sound
// recorded meanwhile waits for it and none is lost. Something on the desktop
// records the speakers with a very short latency, as a call or a game does, so
// they render, and our recording is handed its sound, in pieces of a few
// milliseconds: many of them pile up in a short stall. The player itself keeps
// the server's long buffer, so that the tone it plays has no gap of its own.
TEST_F(PulseAudioInterop, AStalledMainThreadLosesNoSound) {
  ASSERT_TRUE(playTone(0));
  Probe quickRecorder("speakers.monitor", 2);
  Capture capture;
  capture.source.keepReady(true);
  ASSERT_TRUE(capture.source.waitUntilStandby(5s));
  ASSERT_TRUE(capture.start());
  ASSERT_FALSE(capture.listenForSound(4800, 5000ms).empty());
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("stall " + std::to_string(run + 1));
    capture.samples.clear();
    capture.queue.runFor(500ms);
    capture.queue.post([] { std::this_thread::sleep_for(300ms); });
    capture.queue.runFor(1200ms);
    const auto breaks = phaseBreaks(capture.samples);
    std::ostringstream where;
    for (const auto at : breaks) where << " " << at / 48'000.0 << " s";
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks in " << capture.samples.size() / 48'000.0
                                << " s of the tone, at" << where.str();
  }
  EXPECT_EQ(capture.source.droppedFrames(), 0u);
}

// A recording waiting for a run makes the speakers render in steps of a few
// milliseconds, waking up all the while: it waits only while it is kept
// ready (sound forwarding on), and a run's own recording goes with the run.
// Otherwise the speakers keep the latency they have without the host.
TEST_F(PulseAudioInterop, TheSpeakersKeepTheirOwnLatencyWhileNoRecordingIsKeptReady) {
  ASSERT_TRUE(playTone(0));
  std::this_thread::sleep_for(500ms);
  const auto own = test::configuredSinkLatency("speakers");
  ASSERT_TRUE(own);
  ASSERT_GT(*own, 500'000) << "the player should leave the speakers their long latency";
  auto latencyBecomes = [](const std::function<bool(double)>& expected) {
    std::optional<double> latency;
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
      latency = test::configuredSinkLatency("speakers");
      if (latency && expected(*latency)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "the speakers' latency is " << latency.value_or(-1) << " us";
  };
  auto isOwn = [&](double latency) { return latency == *own; };
  auto isShort = [](double latency) { return latency < 100'000; };

  Capture capture;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(latencyBecomes(isOwn)) << "made, not kept ready";
  capture.source.keepReady(true);
  ASSERT_TRUE(capture.source.waitUntilStandby(5s));
  EXPECT_TRUE(latencyBecomes(isShort)) << "kept ready";
  ASSERT_TRUE(capture.start());
  EXPECT_FALSE(capture.listenForSound(4800, 1000ms).empty());
  capture.source.stop();
  EXPECT_TRUE(latencyBecomes(isShort)) << "kept ready after a run";
  capture.source.keepReady(false);
  EXPECT_TRUE(latencyBecomes(isOwn)) << "let go";

  // A run while nothing is kept ready records, and takes its recording along.
  ASSERT_TRUE(capture.start());
  EXPECT_FALSE(capture.listenForSound(4800, 5000ms).empty()) << "no sound without a waiting recording";
  EXPECT_TRUE(latencyBecomes(isShort)) << "during the run";
  capture.source.stop();
  EXPECT_TRUE(latencyBecomes(isOwn)) << "after the run";
}

// A recording refused on a working connection (no sink to record) is asked
// for again less and less often, and comes once a sink is back.
TEST_F(PulseAudioInterop, ARecordingWithNoSinkIsAskedForLessAndLessOften) {
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  Capture capture;
  capture.source.keepReady(true);
  std::this_thread::sleep_for(3s);
  const auto asked = capture.source.recordingsOpened();
  EXPECT_GE(asked, 3u) << "it keeps trying";
  EXPECT_LE(asked, 7u) << "asked " << asked << " times in 3 s";
  ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
                        ">/dev/null && pactl set-default-sink speakers"),
            0);
  EXPECT_TRUE(capture.source.waitUntilStandby(std::chrono::milliseconds(
      static_cast<int>(PulseSystemAudioSource::longestReopenSeconds * 1000 + 1500))));
}

// A run asks for its recording again as soon as the server ends it; with no
// sink to record, that must not bypass the wait between refused recordings,
// kept ready or not.
TEST_F(PulseAudioInterop, ARunAskingAgainForARefusedRecordingWaitsLikeTheServer) {
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  for (const bool keptReady : {false, true}) {
    SCOPED_TRACE(keptReady ? "kept ready" : "not kept ready");
    Capture capture;
    capture.source.keepReady(keptReady);
    std::function<void()> record = [&] {
      capture.source.startAgain([](const AudioSampleBuffer&) {}, [&](const std::string&) { record(); });
    };
    record();
    capture.queue.runFor(3s);
    const auto asked = capture.source.recordingsOpened();
    EXPECT_LE(asked, 8u) << "asked " << asked << " times in 3 s";
    capture.source.stop();
  }
}

// The source waits longer and longer between recordings a server with no
// sink refused; a run that starts during such a wait, the sink back
// meanwhile, asks at once, and hears the tone as soon as a source that never
// waited (the anchor, started just before on the same sink and tone) does.
TEST_F(PulseAudioInterop, ARunStartedWhileRefusedRecordingsWaitRecordsAtOnce) {
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  Capture waiting;
  waiting.source.keepReady(true);
  // The seventh refusal is followed by the longest wait, 5 s.
  const auto refusedBy = Clock::now() + 15s;
  while (waiting.source.recordingsOpened() < 7 && Clock::now() < refusedBy) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting.source.recordingsOpened(), 7u);
  const auto refused = Clock::now();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
                        ">/dev/null && pactl set-default-sink speakers"),
            0);
  ASSERT_TRUE(playTone());
  // A sink that has just begun to play renders ahead for a moment, which no
  // new recording hears: both starts come after that.
  std::this_thread::sleep_for(1500ms);
  const auto toneAfterStart = [](Capture& capture) {
    capture.arrivals.clear();
    const auto started = Clock::now();
    EXPECT_TRUE(capture.start());
    while (Clock::now() - started < 2000ms) {
      capture.queue.runFor(5ms);
      if (std::any_of(capture.arrivals.begin(), capture.arrivals.end(),
                      [](const auto& arrival) { return arrival.loudness > 0.1; }))
        break;
    }
    capture.source.stop();
    return soundStart(capture, started).toneAfter;
  };
  Capture anchor;
  const auto fresh = toneAfterStart(anchor);
  const auto startedAfter = Clock::now() - refused;
  const auto afterWaiting = toneAfterStart(waiting);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "the tone after the start: %.3f s on a source that never waited; %.3f s on one %.2f s into its "
      "wait of %.0f s after a refused recording\n",
      seconds(fresh), seconds(afterWaiting), seconds(startedAfter),
      PulseSystemAudioSource::longestReopenSeconds);
  EXPECT_LT(startedAfter, 3500ms) << "too late to tell";
  EXPECT_EQ(waiting.source.recordingsOpened(), 8u) << "asked more than once";
  EXPECT_LE(afterWaiting, 300ms) << seconds(afterWaiting) << " s";
  EXPECT_LE(afterWaiting, fresh + 100ms) << seconds(afterWaiting) << " s against " << seconds(fresh) << " s";
}

TEST_F(PulseAudioInterop, ALaunchAfterAKilledIsolatorPutsEveryStreamBack) {
  playTone();
  Child secondPlayer({"paplay", "--latency-msec=20", tone_.string()}, std::nullopt);
  const auto deadline = Clock::now() + 5s;
  while (snapshot().streams.size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(snapshot().streams.size(), 2u);

  // The isolating process is this test program again, running only the
  // isolating step below (libpulse refuses to work in a forked child).
  const auto readyFile = folder_ / "isolated";
  ::setenv("KESTRUNE_ISOLATE_AND_WAIT", readyFile.c_str(), 1);
  Child isolatingProcess({"/proc/self/exe", "--gtest_filter=PulseAudioIsolatingProcess.*"},
                         folder_ / "child.log");
  ::unsetenv("KESTRUNE_ISOLATE_AND_WAIT");
  const auto readyBy = Clock::now() + 5s;
  while (!fs::exists(readyFile) && Clock::now() < readyBy) std::this_thread::sleep_for(20ms);
  std::ifstream answer(readyFile);
  std::string text;
  answer >> text;
  ASSERT_EQ(text, "isolated");
  isolatingProcess.stop(SIGKILL);

  const auto leftBehind = snapshot();
  EXPECT_EQ(leftBehind.defaultSink, ours);
  for (const auto& stream : leftBehind.streams) EXPECT_EQ(stream.sinkName, ours);
  ASSERT_TRUE(fs::exists(journalPath()));

  test::ManualMainQueue main;
  AudioOutputIsolator nextLaunch(main, std::make_shared<PulseOutputRouting>(), std::nullopt,
                                 &BootIdentity::current);
  EXPECT_TRUE(recover(main, nextLaunch));
  const auto recovered = snapshot();
  EXPECT_EQ(recovered.defaultSink, "speakers");
  EXPECT_FALSE(recovered.hasSink(ours));
  ASSERT_EQ(recovered.streams.size(), 2u);
  for (const auto& stream : recovered.streams) EXPECT_EQ(stream.sinkName, "speakers");
  EXPECT_FALSE(fs::exists(journalPath()));
}

TEST_F(PulseAudioInterop, ADeadServerCostsOnlyTheSoundAndABoundedWait) {
  playTone();
  test::ManualMainQueue main;
  AudioOutputIsolator isolator(main, std::make_shared<PulseOutputRouting>(), std::nullopt,
                               &BootIdentity::current);
  ASSERT_TRUE(isolate(main, isolator));
  Capture capture;
  bool ended = false;
  ASSERT_TRUE(
      capture.source.start([](const AudioSampleBuffer&) {}, [&](const std::string&) { ended = true; }));

  server_.stop(SIGKILL);
  capture.listen(300ms);
  EXPECT_TRUE(ended) << "the capture reports that the server went away";

  const auto started = Clock::now();
  EXPECT_FALSE(capture.source.start([](const AudioSampleBuffer&) {}, [](const std::string&) {}));
  giveBack(main, isolator);  // cannot reach the server: the journal stays for a later restore
  EXPECT_FALSE(isolate(main, isolator));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(isolator.isMutedBySession());
  EXPECT_TRUE(fs::exists(journalPath())) << "what to put back is kept until a restore succeeds";
}

// The process the crash test kills: isolates, says so, and waits for its end.
TEST(PulseAudioIsolatingProcess, IsolateAndWaitToBeKilled) {
  const char* readyFile = std::getenv("KESTRUNE_ISOLATE_AND_WAIT");
  if (!readyFile) GTEST_SKIP() << "runs only as the isolating process of the crash test";
  test::ManualMainQueue main;
  AudioOutputIsolator isolator(main, std::make_shared<PulseOutputRouting>(), std::nullopt,
                               &BootIdentity::current);
  const bool isolated = isolate(main, isolator);
  std::ofstream((std::string(readyFile) + ".tmp").c_str()) << (isolated ? "isolated" : "refused");
  fs::rename(std::string(readyFile) + ".tmp", readyFile);
  for (;;) ::pause();
}

}  // namespace
}  // namespace kestrune
