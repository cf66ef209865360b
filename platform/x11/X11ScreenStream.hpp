#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/runtime/MainQueue.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "platform/CaptureDisplay.hpp"
#include "platform/ScreenStream.hpp"
#include "platform/ScreenStreamConfiguration.hpp"

namespace kestrune {

// Grabs one display's CRTC rectangle through shared memory on its own thread
// and connection, at most one frame per 1/fps. A tick without damage or
// pointer movement yields an idle frame without a picture; nothing is grabbed
// while queueDepth frames still wait on the main queue. With excluded windows
// the picture is composed without them instead of grabbed from the root.
// The thread posts through the queue's gate, so a queue that goes before the
// stream is stopped receives nothing more from it.
class X11ScreenStream final : public ScreenStream {
 public:
  X11ScreenStream(core::MainQueue& queue, std::string displayName, CaptureDisplay display,
                  ScreenStreamConfiguration configuration, std::set<std::uint32_t> excludedWindows,
                  ScreenStreamSink sink);
  ~X11ScreenStream() override;

  void startCapture(Completion done) override;
  void stopCapture(Completion done) override;
  void updateExcludedWindows(std::set<std::uint32_t> windows, Completion done) override;

 private:
  struct Shared {
    ScreenStreamSink sink;
    std::atomic<bool> delivering{false};
    std::atomic<int> outstanding{0};
  };

  void captureLoop(Completion started);
  void post(ScreenFrame frame);
  void halt();

  std::shared_ptr<core::MainQueueGate> gate_;
  std::string displayName_;
  CaptureDisplay display_;
  ScreenStreamConfiguration configuration_;
  std::shared_ptr<Shared> shared_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  // Set on the main thread, taken by the capture thread at its next tick.
  std::set<std::uint32_t> excludedWindows_;
  bool exclusionsChanged_ = true;
  std::thread thread_;
};

}  // namespace kestrune
