#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "platform/ScreenCaptureAccess.hpp"
#include "platform/ScreenCapturer.hpp"

namespace kestrune::test {

// What a test sees of one stream the fake capturer made.
struct FakeStreamState {
  CaptureDisplay display;
  ScreenStreamConfiguration configuration;
  std::set<std::uint32_t> excludedWindows;
  ScreenStreamSink sink;
  bool started = false;
  bool stopped = false;
  int excludedUpdates = 0;
  // The stream object is gone (its owner let it go).
  bool destroyed = false;
  // Start completions kept back while the capturer holds starts.
  std::vector<ScreenStream::Completion> heldStarts;

  // Hands a frame to the sink as the service would on the main queue.
  void deliver(ScreenFrame frame) const;
  void deliverPicture(double pts, FrameStatus status = FrameStatus::complete) const;
  void releaseStart(std::optional<PlatformError> failure = std::nullopt);
};

// A screen-capture service under the test's control; completions come through the main queue.
class FakeScreenCapturer final : public ScreenCapturer {
 public:
  explicit FakeScreenCapturer(core::MainQueue& queue) : queue_(queue) {}

  ShareableContent content;
  std::optional<PlatformError> contentError;
  std::optional<PlatformError> makeStreamError;
  std::optional<PlatformError> startError;
  bool holdStarts = false;
  // Streams keep their start completion for as long as they exist, as a
  // stream whose capture thread was handed it does.
  bool keepStartCompletions = false;
  int contentRequests = 0;
  std::vector<std::shared_ptr<FakeStreamState>> streams;

  void shareableContent(ContentCompletion done) override;
  core::Expected<std::unique_ptr<ScreenStream>, PlatformError> makeStream(
      const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
      std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink) override;

 private:
  core::MainQueue& queue_;
};

class FakeScreenCaptureAccess final : public ScreenCaptureAccess {
 public:
  bool granted = true;
  bool preflight() override { return granted; }
};

}  // namespace kestrune::test
