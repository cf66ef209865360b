/*
 * Adapts a shared CaptureEngine to the ScreenCapturing interface. Most calls pass straight
 * through; displays and start also turn the engine's typed results into plain texts, and
 * setOutputs spreads one bundle of callbacks over the engine's own callback members. The adapter's
 * only state is the shared engine pointer, which is dereferenced without a check and so must not
 * be null.
 */
#pragma once

#include <memory>

#include "host/capture/CaptureEngine.hpp"
#include "host/capture/ScreenCapturing.hpp"

namespace kestrune {

// The capture engine as the host model's serving and session-end code sees it.
class CaptureEngineCapturing final : public ScreenCapturing {
 public:
  explicit CaptureEngineCapturing(std::shared_ptr<CaptureEngine> engine) : engine_(std::move(engine)) {}

  void invalidate() override { engine_->invalidate(); }
  void stop(std::function<void()> completion) override { engine_->stop(std::move(completion)); }
  void updateExcludedWindows(const std::set<std::uint32_t>& windows,
                             std::function<void()> completion) override {
    engine_->updateExcludedWindows(windows, std::move(completion));
  }
  void displays(std::function<void(std::vector<core::RemoteDisplay>, std::string)> completion) override {
    // The text tells the two outcomes apart: an empty list without a text means the query worked
    // but found no displays, while a failure gives an empty list with the error's message.
    engine_->displays([completion = std::move(completion)](auto result) {
      if (result) {
        completion(std::move(*result), {});
      } else {
        completion({}, result.error().message);
      }
    });
  }

  void setOutputs(Outputs outputs) override {
    // All four are replaced together, so a callback left empty in outputs clears the one installed
    // before.
    engine_->onConfiguration = std::move(outputs.configuration);
    engine_->onFrame = std::move(outputs.frame);
    engine_->onAudio = std::move(outputs.audio);
    engine_->onError = std::move(outputs.error);
  }
  void start(const CaptureStartRequest& request,
             std::function<void(std::optional<std::string>)> completion) override {
    // The engine takes the request by value, so the caller's object need not outlive this call.
    engine_->start(request, [completion = std::move(completion)](std::optional<CaptureStartFailure> failure) {
      completion(failure ? std::optional<std::string>(captureStartFailureMessage(*failure)) : std::nullopt);
    });
  }
  void keepSoundReady(bool ready) override { engine_->keepSoundReady(ready); }
  void holdSound(bool held) override { engine_->holdSound(held); }
  void requestKeyframe() override { engine_->requestKeyframe(); }
  void reportDelivery(double seconds) override { engine_->reportDelivery(seconds); }
  std::uint32_t generation() const override { return engine_->generation(); }
  std::uint32_t displayID() const override { return engine_->displayID(); }
  core::AudioCodec activeAudioCodec() const override { return engine_->activeAudioCodec(); }

  const std::shared_ptr<CaptureEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<CaptureEngine> engine_;
};

}  // namespace kestrune
