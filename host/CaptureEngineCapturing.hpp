/*
 * Adapts a shared CaptureEngine to the ScreenCapturing interface. Calls are forwarded unchanged
 * except displays, which splits the engine's value-or-error result into a list and an error text.
 */
#pragma once

#include <memory>

#include "host/CaptureEngine.hpp"
#include "host/ScreenCapturing.hpp"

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
    engine_->displays([completion = std::move(completion)](auto result) {
      // On success the text is empty even when the list is too, so an empty list alone does not
      // mean failure.
      if (result) {
        completion(std::move(*result), {});
      } else {
        completion({}, result.error().message);
      }
    });
  }

  const std::shared_ptr<CaptureEngine>& engine() const { return engine_; }

 private:
  // Must not be null: the forwarding methods dereference it unchecked. Sharing ownership keeps the
  // engine alive as long as this adapter.
  std::shared_ptr<CaptureEngine> engine_;
};

}  // namespace kestrune
