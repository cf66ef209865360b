/*
 * Passes each call on unchanged, callbacks included, so the wrapped engine decides when and
 * whether they run. The layer keeps no state beyond its pointer to that engine. A derived class
 * that overrides a method sees the call first and must call the base version if the engine is
 * still to get it.
 */
#pragma once

// An engine that hands every call to another: the base of a test's tap, which
// overrides only what it watches.
#include <memory>
#include <utility>

#include "host/capture/ScreenCapturing.hpp"

namespace kestrune::test {

class ForwardingCapturing : public ScreenCapturing {
 public:
  // The engine must not be null, since the methods use it without a check. Shared ownership lets
  // the test keep its own handle to it.
  explicit ForwardingCapturing(std::shared_ptr<ScreenCapturing> inner) : inner_(std::move(inner)) {}

  void invalidate() override { inner_->invalidate(); }
  void stop(std::function<void()> completion) override { inner_->stop(std::move(completion)); }
  void updateExcludedWindows(const std::set<std::uint32_t>& windows,
                             std::function<void()> completion) override {
    inner_->updateExcludedWindows(windows, std::move(completion));
  }
  void displays(std::function<void(std::vector<core::RemoteDisplay>, std::string)> completion) override {
    inner_->displays(std::move(completion));
  }
  // The outputs go to the inner engine as they are, so what it sends through them bypasses this
  // layer. A tap that wants to watch it has to wrap them here first.
  void setOutputs(Outputs outputs) override { inner_->setOutputs(std::move(outputs)); }
  void start(const CaptureStartRequest& request,
             std::function<void(std::optional<std::string>)> completion) override {
    inner_->start(request, std::move(completion));
  }
  void keepSoundReady(bool ready) override { inner_->keepSoundReady(ready); }
  void holdSound(bool held) override { inner_->holdSound(held); }
  void requestKeyframe() override { inner_->requestKeyframe(); }
  void reportDelivery(double seconds) override { inner_->reportDelivery(seconds); }
  std::uint32_t generation() const override { return inner_->generation(); }
  std::uint32_t displayID() const override { return inner_->displayID(); }
  core::AudioCodec activeAudioCodec() const override { return inner_->activeAudioCodec(); }

 private:
  // Private, so a derived tap reaches the engine through the base methods or through a pointer of
  // its own.
  std::shared_ptr<ScreenCapturing> inner_;
};

}  // namespace kestrune::test
