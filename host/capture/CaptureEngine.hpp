#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio/AudioCodec.hpp"
#include "core/audio/AudioPacket.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/protocol/PixelSize.hpp"
#include "core/protocol/RemoteDisplay.hpp"
#include "core/protocol/StreamDescription.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/video/ClientVideoLimits.hpp"
#include "core/video/VideoCodec.hpp"
#include "core/video/VideoLimitReason.hpp"
#include "core/video/VideoPacket.hpp"
#include "core/video/VideoPreferences.hpp"
#include "host/audio/AudioEncoding.hpp"
#include "host/capture/CaptureError.hpp"
#include "platform/AudioSampleBuffer.hpp"
#include "platform/ScreenCapturer.hpp"
#include "platform/SystemAudioSource.hpp"
#include "platform/VideoEncoderFactory.hpp"

namespace kestrune::core {
struct VideoAccessUnit;
}

namespace kestrune {

// Everything a capture run is started with.
struct CaptureStartRequest {
  std::uint32_t display = 0;
  core::PixelSize viewport;
  core::VideoPreferences preferences = core::VideoPreferences::defaultPreferences();
  bool audio = false;
  bool adaptive = false;
  std::optional<core::ClientVideoLimits> clientLimits;
  core::ClientVideoLimits hostLimits;
  std::int64_t networkLevel = 0;
  std::int64_t safetyLevel = 0;
  std::int64_t encoderFPSLimit = 120;
  core::VideoCodec videoCodec = core::VideoCodec::h264;
  core::AudioCodec audioCodec = core::AudioCodec::pcm16;
  std::set<std::uint32_t> excludedWindows;
};

// The host's one source of screen video (and, through its audio seam, system
// sound) for a remote session. Main thread only; hold it in a shared_ptr, since
// stream and encoder results find it through a weak reference.
class CaptureEngine : public std::enable_shared_from_this<CaptureEngine> {
 public:
  using StartCompletion = std::function<void(std::optional<CaptureStartFailure>)>;
  using DisplaysCompletion =
      std::function<void(core::Expected<std::vector<core::RemoteDisplay>, PlatformError>)>;

  std::function<void(const core::StreamDescription&)> onConfiguration;
  std::function<void(const core::VideoPacket&)> onFrame;
  std::function<void(const core::AudioPacket&)> onAudio;
  std::function<void(const std::string&)> onError;

  // The run's AAC-ELD encoder at 64,000 bit/s; null when it cannot be made.
  using AudioEncoderFactory = std::function<std::unique_ptr<AudioEncoding>()>;

  // audioSource may be null: runs asking for sound then carry none. Without an
  // encoder factory every run sends PCM16.
  static std::shared_ptr<CaptureEngine> make(core::MainQueue& queue, std::shared_ptr<ScreenCapturer> capturer,
                                             std::shared_ptr<VideoEncoderFactory> encoders,
                                             std::shared_ptr<SystemAudioSource> audioSource = nullptr,
                                             AudioEncoderFactory makeAudioEncoder = {});
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  std::uint32_t generation() const { return generation_; }
  std::uint32_t displayID() const { return displayID_; }
  core::VideoCodec activeVideoCodec() const { return activeVideoCodec_; }
  core::AudioCodec activeAudioCodec() const { return activeAudioCodec_; }

  void displays(DisplaysCompletion done);
  // Completes with nothing also when a later start, stop or invalidate superseded it.
  void start(CaptureStartRequest request, StartCompletion done);
  void updateExcludedWindows(std::set<std::uint32_t> windows, std::function<void()> done = {});
  void stop(std::function<void()> done = {});
  void invalidate();
  void reportDelivery(double seconds);
  void requestKeyframe();
  // Whether the sound source keeps a paused recording ready between runs.
  void keepSoundReady(bool ready);
  // While held, a run that asks for sound does not record yet: its recording
  // starts once the hold is let go, so that it begins after whatever the
  // holder changes in the desktop's sound first. Holds the runs to come too.
  void holdSound(bool held);

  // What became of the pictures the streams delivered, over the engine's
  // life: the figures the capture benches print beside the screen's own.
  struct FrameCounts {
    std::uint64_t pictures = 0;  // reached the frame gate for an active run
    std::uint64_t encoded = 0;   // given to the encoder
    // A picture waiting for the encoder was replaced by a newer one.
    std::uint64_t replacedWhileEncoding = 0;
    // Dropped for a time not after the last one encoded or the one waiting.
    std::uint64_t notNewer = 0;
    // Encoded but not delivered: no access unit, or a keyframe was still awaited.
    std::uint64_t undelivered = 0;
  };
  const FrameCounts& frameCounts() const { return frameCounts_; }

  // The frame rates the encoder took after refusing a higher one, by stream shape.
  const std::map<std::string, std::int64_t>& encoderCeilings() const { return encoderCeilings_; }

  static std::string ceilingKey(std::uint32_t display, std::int64_t sourceWidth, std::int64_t sourceHeight,
                                std::int64_t width, std::int64_t height, std::int64_t fps,
                                core::VideoQualityProfile profile, core::VideoCodec codec);
  static std::optional<double> validRefreshRate(std::optional<double> reported);
  // Run generations count from 1 and wrap past the largest back to 1, never 0.
  static std::uint32_t nextGeneration(std::uint32_t generation);

  static constexpr std::int64_t minimumBitrate = 1'000'000;
  static constexpr double slowDeliverySeconds = 0.1;
  static constexpr std::int64_t slowDeliveriesBeforeLowering = 3;
  static constexpr std::int64_t fastDeliveriesBeforeRaising = 120;
  static constexpr std::int64_t minimumRaiseStep = 100'000;
  // How often a run whose recording the sound server ended asks for a new
  // one while the server cannot be reached.
  static constexpr double soundRetrySeconds = 0.25;

 private:
  struct Run;
  struct Plan {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    std::vector<core::VideoLimitReason> reasons;
  };
  struct StartState;
  // A codec's plan before any refusal: the stored frame-rate ceiling applied.
  struct FirstPlan {
    Plan plan;
    std::string key;
    std::int64_t limit = 0;
  };

  CaptureEngine(core::MainQueue& queue, std::shared_ptr<ScreenCapturer> capturer,
                std::shared_ptr<VideoEncoderFactory> encoders, std::shared_ptr<SystemAudioSource> audioSource,
                AudioEncoderFactory makeAudioEncoder);

  void startWithContent(const std::shared_ptr<StartState>& state, ShareableContent content);
  void openRun(const std::shared_ptr<StartState>& state, const ShareableContent& content);
  std::optional<FirstPlan> firstPlan(const CaptureStartRequest& request, const CaptureDisplay& display,
                                     core::VideoCodec codec) const;
  static VideoEncoderSettings encoderSettings(core::VideoCodec codec, const Plan& planned);
  std::optional<Plan> plan(const CaptureStartRequest& request, const CaptureDisplay& display,
                           std::int64_t encoderFPSLimit) const;
  void startRecording(Run& run);
  void deactivate(Run& run);
  void handleScreenFrame(ScreenFrame frame, std::uint64_t token);
  void bitrateSettled(std::uint64_t token, std::int64_t asked, std::int32_t status, std::int64_t inForce);
  void handleStreamStopped(const std::string& description, std::uint64_t token);
  void handleSoundBuffer(const AudioSampleBuffer& buffer, std::uint64_t token);
  void handleSoundEnded(std::uint64_t token);
  void resumeRecording(Run& run);
  void encode(Run& run, std::shared_ptr<const FrameImage> image, double pts);
  void handleEncodedOutput(std::optional<core::VideoAccessUnit> unit, std::int32_t status,
                           std::uint64_t token);
  void reportRunFailure(const std::string& text, std::uint64_t token);
  bool isCurrentActive(const std::shared_ptr<Run>& run) const;

  core::MainQueue& queue_;
  std::shared_ptr<ScreenCapturer> capturer_;
  std::shared_ptr<VideoEncoderFactory> encoders_;
  std::shared_ptr<SystemAudioSource> audioSource_;
  AudioEncoderFactory makeAudioEncoder_;

  std::uint32_t generation_ = 0;
  std::uint32_t displayID_ = 0;
  core::VideoCodec activeVideoCodec_ = core::VideoCodec::h264;
  core::AudioCodec activeAudioCodec_ = core::AudioCodec::pcm16;
  std::uint64_t intent_ = 0;
  std::uint64_t nextToken_ = 0;
  std::shared_ptr<Run> run_;
  bool soundHeld_ = false;
  std::map<std::string, std::int64_t> encoderCeilings_;
  FrameCounts frameCounts_;
};

}  // namespace kestrune
