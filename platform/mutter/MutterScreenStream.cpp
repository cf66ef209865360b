#include "platform/mutter/MutterScreenStream.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>

#include "platform/FrameImagePool.hpp"
#include "platform/libyuv/FrameScaler.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterRemoteDesktopSession.hpp"
#include "platform/mutter/PipeWireVideoStream.hpp"

namespace kestrune {

namespace {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

MutterScreenStream::MutterScreenStream(core::MainQueue& queue, std::shared_ptr<MutterDesktop> desktop,
                                       std::string connector, CaptureDisplay display,
                                       ScreenStreamConfiguration configuration, ScreenStreamSink sink,
                                       core::ThreadStarter starter)
    : gate_(queue.gate()),
      desktop_(std::move(desktop)),
      connector_(std::move(connector)),
      display_(display),
      configuration_(configuration),
      shared_(std::make_shared<Shared>()),
      cancellable_(g_cancellable_new()),
      starter_(std::move(starter)) {
  shared_->sink = std::move(sink);
  configuration_.queueDepth = std::max(configuration_.queueDepth, 1);
}

void MutterScreenStream::CancellableUnref::operator()(_GCancellable* cancellable) const {
  g_object_unref(cancellable);
}

MutterScreenStream::~MutterScreenStream() {
  if (ender_.joinable()) {
    // Stopped: the end is normally over, as the stop completes only after it.
    // Dropped by that completion on the ender itself (the main queue was
    // gone), the ender has nothing left to do but return.
    if (ender_.get_id() == std::this_thread::get_id()) {
      ender_.detach();
    } else {
      ender_.join();
    }
  }
  // Never stopped: the capture ends here.
  if (thread_.joinable()) halt();
}

void MutterScreenStream::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  // A session being opened stops waiting for the compositor.
  g_cancellable_cancel(cancellable_.get());
}

void MutterScreenStream::detachSession() {
  shared_->attachable = false;
  if (!desktop_) return;
  const auto attached = shared_->attached.lock();
  desktop_->detach(attached.get());
}

void MutterScreenStream::halt() {
  requestStop();
  if (thread_.joinable()) thread_.join();
  shared_->delivering = false;
  detachSession();
  // Held keys and buttons are released and the session stopped as it goes.
  session_.reset();
}

void MutterScreenStream::startCapture(Completion done) {
  if (thread_.joinable()) {
    gate_->post([done] { done(PlatformError{"The stream has already been started"}); });
    return;
  }
  shared_->delivering = true;
  // The completion goes to the main queue once and is not kept by the thread:
  // it may hold the owner of this stream, which must be free to drop it.
  auto completion = std::make_shared<Completion>(std::move(done));
  endsBefore_ = desktop_ ? desktop_->sessionEndsBegun() : 0;
  auto thread = starter_.start([this, completion] {
    Completion started = std::move(*completion);
    // A monitor that changed size goes on in a new session of the compositor.
    CaptureDisplay display = display_;
    std::optional<std::chrono::steady_clock::time_point> reopenBy;
    while (captureLoop(std::move(started), display, reopenBy)) started = nullptr;
  });
  if (!thread) {
    shared_->delivering = false;
    gate_->post([completion] { (*completion)(PlatformError{"No thread could be started for the capture"}); });
    return;
  }
  thread_ = std::move(*thread);
}

void MutterScreenStream::stopCapture(Completion done) {
  requestStop();
  shared_->delivering = false;
  detachSession();
  // Never started, or a stop already under way.
  if (!thread_.joinable()) {
    gate_->post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  const auto ticket = desktop_->beginSessionEnd();
  auto capture = std::make_shared<std::thread>(std::move(thread_));
  auto completion = std::make_shared<Completion>(std::move(done));
  // `this` lives until the ender has returned: the owner keeps the stream
  // until the completion, and the destructor joins the ender.
  auto end = [this, capture, ticket, completion, gate = gate_]() mutable {
    capture->join();
    // Held keys and buttons are released, the clipboard handed over and the
    // compositor told, which waits for it.
    session_.reset();
    desktop_->sessionEnded(ticket);
    // The completion is not kept here: it may hold the stream's owner, which
    // belongs to the main thread.
    gate->post([completion = std::move(completion)] { (*completion)(std::nullopt); });
  };
  if (auto ender = starter_.start(end)) {
    ender_ = std::move(*ender);
  } else {
    end();
  }
}

void MutterScreenStream::updateExcludedWindows(std::set<std::uint32_t>, Completion done) {
  gate_->post([done = std::move(done)] { done(std::nullopt); });
}

void MutterScreenStream::post(ScreenFrame frame) {
  ++shared_->outstanding;
  const bool posted = gate_->post([shared = shared_, frame = std::move(frame)]() mutable {
    --shared->outstanding;
    if (shared->delivering && shared->sink.onFrame) shared->sink.onFrame(std::move(frame));
  });
  if (!posted) --shared_->outstanding;
}

void MutterScreenStream::stopWithReason(const std::string& reason) {
  gate_->post([shared = shared_, reason] {
    if (shared->delivering && shared->sink.onStopped) shared->sink.onStopped(reason);
    shared->delivering = false;
  });
}

bool MutterScreenStream::captureLoop(Completion started, CaptureDisplay& display,
                                     std::optional<std::chrono::steady_clock::time_point>& reopenBy) {
  auto fail = [&](const std::string& text) {
    // A later session that cannot start ends the stream as a failure would.
    if (!started) return stopWithReason(text);
    gate_->post([shared = shared_, started = std::move(started), text] {
      shared->delivering = false;
      started(PlatformError{text});
    });
  };
  // The last stream's session ends before this one starts.
  desktop_->awaitSessionEnds(endsBefore_, [this] {
    std::lock_guard lock(mutex_);
    return stopRequested_;
  });
  MutterRemoteDesktopSession::Options options;
  options.busAddress = desktop_->busAddress();
  // After the monitor changed, the compositor may be busy drawing for as
  // long as the layout's own answer may take: the new session shares that
  // time, and a stop cuts it short.
  options.deadline = reopenBy;
  if (reopenBy) options.cancellable = cancellable_.get();
  options.connector = connector_;
  options.embedsCursor = configuration_.showsCursor;
  options.onClosed = [this] {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
  };
  auto opened = MutterRemoteDesktopSession::open(std::move(options));
  if (!opened) {
    fail(opened.error().message);
    return false;
  }
  std::shared_ptr<MutterRemoteDesktopSession> session = std::move(*opened);
  auto pictures = PipeWireVideoStream::connect(session->pipeWireNode());
  if (!pictures) {
    // The session goes on the main thread with the stream.
    session_ = session;
    fail(pictures.error().message);
    return false;
  }
  session_ = session;
  // Input reaches the desktop through this session from now on.
  gate_->post([desktop = desktop_, shared = shared_, weak = std::weak_ptr(session), display,
               width = configuration_.width, height = configuration_.height] {
    auto live = weak.lock();
    if (!live || !shared->attachable) return;
    shared->attached = live;
    desktop->attach(live, display, width, height);
  });
  session.reset();
  if (started) gate_->post([started = std::move(started)] { started(std::nullopt); });

  bool resized = false;
  FrameScaler scaler;
  FrameImagePool images(configuration_.pixelFormat, configuration_.width, configuration_.height,
                        FrameImagePool::keptForQueueDepth(configuration_.queueDepth));
  PipeWireVideoStream::Picture picture;
  bool changed = false;
  int knownWidth = 0;
  int knownHeight = 0;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / configuration_.fps));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [&] { return stopRequested_ || closed_; })) {
        if (stopRequested_) break;
      }
    }
    next = std::max(next + interval, std::chrono::steady_clock::now());
    if (closed_) {
      // The compositor ends a monitor's session when the monitor changes size.
      reopenBy = std::chrono::steady_clock::now() + MutterDesktop::lateAnswerBound;
      resized = monitorResized(display, *reopenBy);
      if (!resized) stopWithReason("The desktop ended the screen-sharing session");
      break;
    }
    if (const auto failure = (*pictures)->failure()) {
      stopWithReason(*failure);
      break;
    }
    if ((*pictures)->takeNewPicture(picture)) {
      changed = true;
      if (knownWidth != 0 && (picture.width != knownWidth || picture.height != knownHeight)) {
        // The monitor changed size under the stream: the capture is planned again.
        gate_->post([desktop = desktop_] {
          if (desktop->onMonitorsChanged) desktop->onMonitorsChanged();
        });
      }
      knownWidth = picture.width;
      knownHeight = picture.height;
    }
    if (shared_->outstanding.load() >= configuration_.queueDepth) continue;
    const double pts = monotonicSeconds();
    // Nothing comes until the compositor has drawn the monitor once.
    if (!changed || picture.pixels.empty()) {
      if (knownWidth != 0) post(ScreenFrame{FrameStatus::idle, pts, nullptr});
      continue;
    }
    changed = false;
    auto image = images.take();
    scaler.compose(picture.pixels.data(), picture.stride, picture.width, picture.height, *image);
    post(ScreenFrame{FrameStatus::complete, pts, std::move(image)});
  }
  pictures->reset();
  if (resized) {
    closed_ = false;
    gate_->post([desktop = desktop_] {
      if (desktop->onMonitorsChanged) desktop->onMonitorsChanged();
    });
  }
  return resized;
}

bool MutterScreenStream::monitorResized(CaptureDisplay& display,
                                        std::chrono::steady_clock::time_point deadline) {
  // A monitor that is gone, or the same size, is no reason to go on: a locked
  // screen or a compositor restart end the session too. The compositor closes
  // the session before it has drawn the changed monitors, and answers only
  // once it has: a late answer is waited for, within a bound.
  const auto monitors = desktop_->monitorsAnswered(deadline, [this] {
    std::lock_guard lock(mutex_);
    return stopRequested_;
  });
  if (!monitors) return false;
  for (const auto& monitor : *monitors) {
    if (monitor.connector != connector_) continue;
    if (monitor.display.width == display.width && monitor.display.height == display.height) return false;
    display = monitor.display;
    return true;
  }
  return false;
}

}  // namespace kestrune
