#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/MainQueue.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/CaptureDisplay.hpp"
#include "platform/ScreenStream.hpp"
#include "platform/ScreenStreamConfiguration.hpp"

struct _GCancellable;

namespace kestrune {

class MutterDesktop;
class MutterRemoteDesktopSession;

// One monitor of a GNOME Wayland desktop, recorded by the compositor into a
// PipeWire stream of a remote-desktop session that this stream holds while it
// runs (input goes through the same session). The compositor sends pictures
// only when something changed: a tick of 1/fps without one yields an idle
// frame; nothing is scaled while queueDepth frames still wait on the main
// queue. A session the compositor closes, or a PipeWire stream that ends,
// stops the stream with the reason; but a session closed because its monitor
// changed size is followed by a new one at the new size (the compositor
// announces a new PipeWire stream for it), and the change is reported: the
// new layout and the new session may together take up to the desktop's
// late-answer bound from the moment the old session closed. A stop returns
// at once; the capture thread is joined and the session ended (which waits
// for the compositor) on a thread of the stop's own, and the stop completes
// when that is done.
class MutterScreenStream final : public ScreenStream {
 public:
  MutterScreenStream(core::MainQueue& queue, std::shared_ptr<MutterDesktop> desktop, std::string connector,
                     CaptureDisplay display, ScreenStreamConfiguration configuration, ScreenStreamSink sink,
                     core::ThreadStarter starter = {});
  ~MutterScreenStream() override;

  void startCapture(Completion done) override;
  void stopCapture(Completion done) override;
  // The compositor draws no window of ours that could be left out.
  void updateExcludedWindows(std::set<std::uint32_t> windows, Completion done) override;

 private:
  struct Shared {
    ScreenStreamSink sink;
    std::atomic<bool> delivering{false};
    std::atomic<int> outstanding{0};
    // Main thread only: the session input was last given, and whether a
    // session may still be given to it (not once the stream is stopping).
    std::weak_ptr<MutterRemoteDesktopSession> attached;
    bool attachable = true;
  };
  struct CancellableUnref {
    void operator()(_GCancellable* cancellable) const;
  };

  // One session of the compositor; whether the stream goes on in another one
  // for the display, which then has its new size, to be opened by `reopenBy`.
  bool captureLoop(Completion started, CaptureDisplay& display,
                   std::optional<std::chrono::steady_clock::time_point>& reopenBy);
  void post(ScreenFrame frame);
  void stopWithReason(const std::string& reason);
  void requestStop();
  // Takes input away from the stream's session: it is about to end.
  void detachSession();
  // Joins the capture thread and ends the session where it is called.
  void halt();
  // Whether the compositor's monitor now has another size, told by `deadline`;
  // takes it over if so.
  bool monitorResized(CaptureDisplay& display, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<core::MainQueueGate> gate_;
  std::shared_ptr<MutterDesktop> desktop_;
  std::string connector_;
  CaptureDisplay display_;
  ScreenStreamConfiguration configuration_;
  std::shared_ptr<Shared> shared_;
  // Made by the capture thread, dropped on the main thread after it ends.
  std::shared_ptr<MutterRemoteDesktopSession> session_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  std::atomic<bool> closed_{false};
  std::unique_ptr<_GCancellable, CancellableUnref> cancellable_;
  // The session ends opened before this stream's start, which its first session waits for.
  std::uint64_t endsBefore_ = 0;
  core::ThreadStarter starter_;
  std::thread thread_;
  // Joins the capture thread and ends the session after a stop.
  std::thread ender_;
};

}  // namespace kestrune
