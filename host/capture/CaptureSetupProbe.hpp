#pragma once

#include <memory>

#include "core/runtime/MainQueue.hpp"
#include "host/capture/ScreenCaptureProbing.hpp"
#include "platform/ScreenCaptureAccess.hpp"
#include "platform/ScreenCapturer.hpp"

namespace kestrune {

// Access can look granted while capture still does not work; this finds out by
// opening a tiny stream and waiting briefly for one real frame. Main thread only.
class CaptureSetupProbe final : public ScreenCaptureProbing {
 public:
  static constexpr double timeoutSeconds = 2.0;
  static constexpr const char* relaunchMessage =
      "X 디스플레이 접근은 허용되었지만 화면 캡처가 동작하지 않습니다. Kestrune를 종료한 뒤 다시 열어 "
      "주세요.";

  CaptureSetupProbe(core::MainQueue& queue, std::shared_ptr<ScreenCaptureAccess> access,
                    std::shared_ptr<ScreenCapturer> capturer);

  void probe(std::function<void(ScreenCaptureProbeState)> done) override;

 private:
  core::MainQueue& queue_;
  std::shared_ptr<ScreenCaptureAccess> access_;
  std::shared_ptr<ScreenCapturer> capturer_;
};

}  // namespace kestrune
