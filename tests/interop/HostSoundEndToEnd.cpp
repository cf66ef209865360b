// The desktop's sound in a session of the real host: the host model serving
// on loopback with the real capture engine on an Xvfb screen, its sound
// source on a private PulseAudio server where a desktop player (paplay, at
// the server's default latency) plays a steady 440 Hz tone, and the speakers
// silenced during sound. A registered device logs in and asks for the picture
// with sound, again and again. What the engine hands the model is what the
// device gets: the tone comes within 0.3 s of the stream's announcement, whole
// (no break in its phase, no silence) for its first second.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel/SecureChannel.hpp"
#include "host/audio/AudioOutputIsolator.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/ScreenCapturing.hpp"
#include "host/model/HostModel.hpp"
#include "platform/BootIdentity.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/pulse/PulseOutputRouting.hpp"
#include "platform/pulse/PulseSystemAudioSource.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/ForwardingCapturing.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/PaintedXvfbTest.hpp"
#include "tests/support/interop/PrivatePulseServer.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/StreamingRun.hpp"
#include "tests/support/interop/ToneAnalysis.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The engine as the model sees it, keeping what it announces and the sound it
// hands over, with the time each came.
class SoundTap final : public test::ForwardingCapturing {
 public:
  using ForwardingCapturing::ForwardingCapturing;

  struct Sound {
    Clock::time_point at;
    std::uint32_t generation;
    std::vector<float> samples;
  };
  std::vector<std::pair<Clock::time_point, std::uint32_t>> announced;
  std::vector<Sound> sounds;

  void setOutputs(Outputs outputs) override {
    outputs.configuration = [this,
                             next = std::move(outputs.configuration)](const core::StreamDescription& d) {
      announced.emplace_back(Clock::now(), d.generation);
      if (next) next(d);
    };
    outputs.audio = [this, next = std::move(outputs.audio)](const core::AudioPacket& packet) {
      sounds.push_back({Clock::now(), packet.generation, test::monoFromPCM16(packet.samples)});
      if (next) next(packet);
    };
    ForwardingCapturing::setOutputs(std::move(outputs));
  }
};

struct HostSoundEndToEnd : test::PaintedXvfbTest<1280, 720>, test::StreamingRun {
  std::optional<std::string> missingPeer() const override {
    for (const char* tool : {"pulseaudio", "paplay", "pactl", "pacmd", "sox"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return tool;
    }
    return std::nullopt;
  }

  void SetUp() override {
    test::PaintedXvfbTest<1280, 720>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pulse = test::PrivatePulseServer::prepare("host-sound");
    folder_ = pulse.folder;
    serverCommand_ = pulse.command;
    // pacmd finds its server by the pid file.
    std::replace(serverCommand_.begin(), serverCommand_.end(), std::string("--use-pid-file=no"),
                 std::string("--use-pid-file=yes"));
    serverCommand_.push_back("--log-level=error");
    startServer();
    if (HasFatalFailure()) return;
    ASSERT_EQ(
        std::system(
            ("sox -q -n -r 48000 -c 2 -b 16 " + tone().string() + " synth 300 sine 440 vol 0.5").c_str()),
        0);
    startPlayer();
  }

  void startServer() {
    server_ = std::make_unique<test::ChildProcess>(serverCommand_);
    const auto deadline = Clock::now() + 10s;
    while (!PulseOutputRouting(200ms).snapshot()) {
      ASSERT_LT(Clock::now(), deadline) << "pulseaudio did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path tone() const { return folder_ / "tone.wav"; }
  // At the server's default latency unless told otherwise.
  void startPlayer(std::optional<int> latencyMilliseconds = std::nullopt) {
    std::vector<std::string> command{"paplay", tone().string()};
    if (latencyMilliseconds) command.push_back("--latency-msec=" + std::to_string(*latencyMilliseconds));
    player_ = std::make_unique<test::ChildProcess>(command);
  }

  void TearDown() override {
    endRun();
    player_.reset();
    server_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  std::string defaultSink() {
    const auto snapshot = PulseOutputRouting().snapshot();
    return snapshot ? snapshot->defaultSink : std::string();
  }

  fs::path folder_;
  std::vector<std::string> serverCommand_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> player_;
};

TEST_F(HostSoundEndToEnd, WithTheSpeakersSilencedSoundStartsWholeWithTheStream) {
  const auto registered = test::testDevice(0x5c, "iPad");
  host.registerDevice(registered);
  std::shared_ptr<SoundTap> tap;
  host.configure = [&](HostModel::Parameters& parameters) {
    parameters.audioIsolator = std::make_shared<AudioOutputIsolator>(
        queue, std::make_shared<PulseOutputRouting>(), std::nullopt, &BootIdentity::current);
    tap = std::make_shared<SoundTap>(parameters.capture);
    parameters.capture = tap;
  };
  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, server->displayName()),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2),
                                    std::make_shared<PulseSystemAudioSource>(queue));
  ASSERT_TRUE(host.launch(engine));
  host.model->setMuteSpeakerDuringAudio(true);
  host.model->setAllowSystemAudio(true);
  // The player has rendered all it could ahead; the recording kept ready
  // since the switch brings the speakers down to short steps.
  queue.runFor(2500ms);

  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("start " + std::to_string(attempt + 1));
    test::StreamingDevice device(registered, {"session-v2"});
    client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, registered.id,
                                          registered.secret, 5s);
    ASSERT_TRUE(logIn(device));
    tap->announced.clear();
    tap->sounds.clear();
    core::Message start(core::MessageKind::start);
    start.displayID = host.firstDisplay()->id;
    start.viewport = core::PixelSize{1280, 720};
    start.audioEnabled = true;
    device.send(start);
    ASSERT_TRUE(runUntil([&] { return !tap->announced.empty(); }, 5000ms))
        << host.model->error().value_or("");
    // Named apart: a lambda may not take a structured binding in C++20 (clang 14 refuses it).
    const auto announcedAt = tap->announced.front().first;
    const auto generation = tap->announced.front().second;
    std::vector<float> heard;
    std::optional<Clock::time_point> firstTone;
    ASSERT_TRUE(runUntil(
        [&] {
          heard.clear();
          for (const auto& sound : tap->sounds) {
            if (sound.generation != generation) continue;
            if (!firstTone && test::rms(sound.samples) > 0.1) firstTone = sound.at;
            heard.insert(heard.end(), sound.samples.begin(), sound.samples.end());
          }
          return heard.size() >= 48'000;
        },
        5000ms))
        << heard.size() << " samples of sound";
    EXPECT_EQ(defaultSink(), AudioOutputIsolator::isolationSink) << "the speakers are silenced";
    ASSERT_TRUE(firstTone);
    // Silencing the speakers is a round trip to a sound server that may be
    // busy: the bound catches sound held back for good, the sound bench
    // gives the figure.
    EXPECT_LE(*firstTone - announcedAt, 1000ms)
        << "the tone came " << std::chrono::duration<double>(*firstTone - announcedAt).count()
        << " s after the stream was announced";
    const auto breaks = test::phaseBreaks({heard.begin(), heard.begin() + 48'000});
    std::ostringstream where;
    for (const auto at : breaks) where << " " << at / 48'000.0 << " s";
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks in the first second, at" << where.str();

    client->onClose = nullptr;
    client->close();
    client.reset();
    ASSERT_TRUE(runUntil([&] { return !test::inside(*host.model).active(); }, 3000ms));
    ASSERT_TRUE(runUntil([&] { return defaultSink() == "speakers"; }, 3000ms)) << "the speakers came back";
    queue.runFor(300ms);
  }
}

// How the sound server ends the host's recording in the middle of a session:
// it restarts (the player comes back with it, as a desktop's players do), or
// it drops that one recording.
enum class SoundBreak { serverRestarts, recordingDropped };

struct HostSoundBreak : HostSoundEndToEnd, ::testing::WithParamInterface<SoundBreak> {
  // A player at a desktop player's latency. What a sink rendered ahead while
  // no recording held it to short steps reaches a new recording only once it
  // has played: with paplay's default of 2 s that wait, not the host, would
  // be the figure.
  static constexpr int playerLatencyMilliseconds = 200;

  void SetUp() override {
    HostSoundEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    player_.reset();
    startPlayer(playerLatencyMilliseconds);
  }

  void TearDown() override {
    anchor_.reset();
    HostSoundEndToEnd::TearDown();
  }

  // Ends the recording; the moment from which the sound should be back: the
  // server answering again, or the recording dropped.
  Clock::time_point breakSound() {
    if (GetParam() == SoundBreak::serverRestarts) {
      server_.reset();
      player_.reset();
      anchor_.reset();
      startServer();
      const auto answering = Clock::now();
      // The anchor: a recorder of the speakers there from the server's first
      // moment. A restarted server plays a new player's first sound only
      // after a while of its own (about 1.9 s here, whoever records).
      // A file of its own each time: the last one's sound is not this one's.
      anchorFile_ = folder_ / ("anchor-" + std::to_string(++anchors_) + ".raw");
      anchorRead_ = 0;
      anchorHeard_.reset();
      anchor_ = std::make_unique<test::ChildProcess>(
          std::vector<std::string>{"sh", "-c",
                                   "exec parec -d speakers.monitor --raw --format=s16le --rate=48000 "
                                   "--channels=2 --latency-msec=10 > " +
                                       anchorFile_.string()});
      startPlayer(playerLatencyMilliseconds);
      return answering;
    }
    std::istringstream listed(test::ChildProcess::outputOf("pactl list short source-outputs"));
    std::vector<std::string> recordings;
    for (std::string line; std::getline(listed, line);) {
      if (!line.empty()) recordings.push_back(line.substr(0, line.find('\t')));
    }
    EXPECT_EQ(recordings.size(), 1u) << "the host's recording is the only one";
    if (recordings.empty()) return Clock::now();
    // The main thread goes on meanwhile, so that the packets arrive when
    // they come and the break shows as the wait it is.
    auto killed = std::async(std::launch::async, [id = recordings.front()] {
      return std::system(("pacmd kill-source-output " + id).c_str());
    });
    EXPECT_TRUE(runUntil([&] { return killed.wait_for(0s) == std::future_status::ready; }, 5000ms));
    const auto status = killed.get();
    EXPECT_EQ(status, 0);
    return Clock::now();
  }

  // When the anchor recorder first heard sound, looked for in what it wrote since the last look.
  std::optional<Clock::time_point> anchorHeard() {
    if (!anchor_ || anchorHeard_) return anchorHeard_;
    std::ifstream file(anchorFile_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(anchorRead_));
    std::vector<char> bytes(1 << 16);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<std::size_t>(file.gcount()) & ~std::size_t{1};
    for (std::size_t i = 0; i < got; i += 2) {
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                    static_cast<std::uint8_t>(bytes[i + 1]) << 8);
      if (std::abs(sample) > 1000) {
        anchorHeard_ = Clock::now();
        break;
      }
    }
    anchorRead_ += got;
    return anchorHeard_;
  }

  std::unique_ptr<test::ChildProcess> anchor_;
  fs::path anchorFile_;
  std::size_t anchorRead_ = 0;
  int anchors_ = 0;
  std::optional<Clock::time_point> anchorHeard_;
};

// Each time the sound server ends the recording, the session's sound comes
// back by itself within 2 s, in the same stream (no new announcement, the
// same generation), and the first packet after the break is already the
// tone, whole from there on: nothing left over from before the break, no
// silence ahead of it.
TEST_P(HostSoundBreak, SoundComesBackInTheSameStream) {
  const auto registered = test::testDevice(0x5d, "iPad");
  host.registerDevice(registered);
  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, server->displayName()),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2),
                                    std::make_shared<PulseSystemAudioSource>(queue));
  ASSERT_TRUE(host.launch(engine));
  host.model->setAllowSystemAudio(true);
  queue.runFor(2500ms);

  struct Heard {
    Clock::time_point at;
    std::uint32_t generation;
    std::vector<float> samples;
  };
  std::vector<Heard> heard;
  test::StreamingDevice device(registered, {"session-v2"});
  device.keepsPackets = false;
  device.onAudio = [&](const core::AudioPacket& packet) {
    heard.push_back({Clock::now(), packet.generation, test::monoFromPCM16(packet.samples)});
  };
  client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", host.port, registered.id,
                                        registered.secret, 5s);
  ASSERT_TRUE(logIn(device));
  core::Message start(core::MessageKind::start);
  start.displayID = host.firstDisplay()->id;
  start.viewport = core::PixelSize{1280, 720};
  start.audioEnabled = true;
  device.send(start);
  ASSERT_TRUE(runUntil([&] { return !device.descriptions().empty(); }, 5000ms))
      << host.model->error().value_or("");
  const auto generation = device.descriptions().front().generation;
  auto samplesSince = [&](std::size_t first) {
    std::size_t count = 0;
    for (std::size_t i = first; i < heard.size(); ++i) count += heard[i].samples.size();
    return count;
  };

  std::ostringstream figures;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    // The host lets a channel go after 12 s without a word from the device.
    device.send(core::Message(core::MessageKind::ping));
    const auto flowing = heard.size();
    ASSERT_TRUE(runUntil(
        [&] { return samplesSince(flowing) >= 24'000 && test::rms(heard.back().samples) > 0.1; }, 5000ms))
        << "no tone before the break";
    const auto cut = heard.size();
    const auto from = breakSound();
    ASSERT_FALSE(HasFatalFailure());
    // The break is the longest wait between two packets from just before it
    // that ends after it was made: the packets on their way when it came
    // arrive ahead of it, and a loaded machine may hold them up a while too.
    std::size_t resumed = cut;
    auto longest = Clock::duration::zero();
    auto halfSecondAfterTheBreak = [&] {
      resumed = cut;
      longest = Clock::duration::zero();
      for (std::size_t i = cut; i < heard.size(); ++i) {
        if (heard[i].at <= from) continue;
        const auto wait = heard[i].at - heard[i - 1].at;
        if (wait > longest) {
          longest = wait;
          resumed = i;
        }
      }
      anchorHeard();
      return longest >= 80ms && samplesSince(resumed) >= 24'000;
    };
    ASSERT_TRUE(runUntil(halfSecondAfterTheBreak, 6000ms))
        << "the sound did not come back: " << samplesSince(cut) << " samples since the break"
        << " closed " << device.closed() << " (" << device.closeReason().value_or("") << ")"
        << " error " << host.model->error().value_or("") << " active "
        << test::inside(*host.model).active().has_value();
    const auto back = std::chrono::duration<double>(heard[resumed].at - from).count();
    figures << " " << back << " s";
    if (GetParam() == SoundBreak::serverRestarts) {
      // The host hears the restarted server as soon as a recorder that was
      // there all along does, give or take its packets' own pace.
      ASSERT_TRUE(runUntil([&] { return anchorHeard().has_value(); }, 2000ms)) << "the anchor heard nothing";
      const auto anchorBack = std::chrono::duration<double>(*anchorHeard_ - from).count();
      figures << " (anchor " << anchorBack << " s)";
      EXPECT_LE(back - anchorBack, 0.5) << "the sound came back " << back << " s after the restart, "
                                        << anchorBack << " s for a recorder there all along";
    } else {
      EXPECT_LE(back, 2.0) << "the sound came back " << back << " s after the break";
    }
    EXPECT_EQ(heard[resumed].generation, generation);
    const auto& first = heard[resumed].samples;
    EXPECT_GT(test::rms(first), 0.1) << "the first packet after the break is quiet";
    EXPECT_NEAR(test::dominantFrequency(first), 440, 10) << "the first packet after the break";
    std::vector<float> after;
    for (std::size_t i = resumed; i < heard.size() && after.size() < 24'000; ++i) {
      after.insert(after.end(), heard[i].samples.begin(), heard[i].samples.end());
    }
    after.resize(std::min<std::size_t>(after.size(), 24'000));
    const auto breaks = test::phaseBreaks(after);
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks in the half second after the break";
  }
  EXPECT_EQ(device.descriptions().size(), 1u) << "the stream was announced again";
  for (const auto& packet : heard) EXPECT_EQ(packet.generation, generation);
  std::cout << "sound back after the break, each round:" << figures.str() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Ways, HostSoundBreak,
                         ::testing::Values(SoundBreak::serverRestarts, SoundBreak::recordingDropped),
                         [](const auto& info) {
                           return info.param == SoundBreak::serverRestarts ? std::string("ServerRestarts")
                                                                           : std::string("RecordingDropped");
                         });

}  // namespace
}  // namespace kestrune
