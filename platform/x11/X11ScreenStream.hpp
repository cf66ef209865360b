#pragma once

#include <atomic>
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
#include "platform/x11/FramePacer.hpp"
#include "platform/x11/ScreenStreamCounts.hpp"

namespace kestrune {

// Grabs one display's CRTC rectangle through shared memory on its own thread
// and connection, as soon as the server reports damage, at no more than fps
// pictures a second (FramePacer). An interval without damage or pointer
// movement yields an idle frame without a picture; nothing is grabbed while
// queueDepth frames still wait on the main queue, and the main queue wakes
// the thread as soon as it takes one. With excluded windows
// the picture is composed without them instead of grabbed from the root.
// The thread posts through the queue's gate, so a queue that goes before the
// stream is stopped receives nothing more from it.
class X11ScreenStream final : public ScreenStream {
 public:
  X11ScreenStream(core::MainQueue& queue, std::string displayName, CaptureDisplay display,
                  ScreenStreamConfiguration configuration, std::set<std::uint32_t> excludedWindows,
                  ScreenStreamSink sink, std::shared_ptr<ScreenStreamCounts> counts = nullptr);
  ~X11ScreenStream() override;

  void startCapture(Completion done) override;
  void stopCapture(Completion done) override;
  void updateExcludedWindows(std::set<std::uint32_t> windows, Completion done) override;

 private:
  // An eventfd that wakes the capture thread from its wait on the server.
  class Wake {
   public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    int get() const { return fd_; }
    void signal() const;
    void clear() const;

   private:
    int fd_ = -1;
  };

  struct Shared {
    ScreenStreamSink sink;
    std::atomic<bool> delivering{false};
    std::atomic<int> outstanding{0};
    // The capture thread waits for the queue to take a frame.
    std::atomic<bool> roomWanted{false};
    Wake wake;
  };

  void captureLoop(Completion started);
  void post(ScreenFrame frame);
  void halt();

  std::shared_ptr<core::MainQueueGate> gate_;
  std::string displayName_;
  CaptureDisplay display_;
  ScreenStreamConfiguration configuration_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ScreenStreamCounts> counts_;

  std::mutex mutex_;
  bool stopRequested_ = false;
  // Set on the main thread, taken by the capture thread at its next tick.
  std::set<std::uint32_t> excludedWindows_;
  bool exclusionsChanged_ = true;
  std::thread thread_;
};

}  // namespace kestrune
