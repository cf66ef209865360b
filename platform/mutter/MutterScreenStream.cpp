#include "platform/mutter/MutterScreenStream.hpp"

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
      starter_(std::move(starter)) {
  shared_->sink = std::move(sink);
  configuration_.queueDepth = std::max(configuration_.queueDepth, 1);
}

MutterScreenStream::~MutterScreenStream() {
  halt();
}

void MutterScreenStream::halt() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  shared_->delivering = false;
  if (session_) {
    desktop_->detach(session_.get());
    // Held keys and buttons are released and the session stopped as it goes.
    session_.reset();
  }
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
  auto thread = starter_.start([this, completion] {
    Completion started = std::move(*completion);
    // A monitor that changed size goes on in a new session of the compositor.
    CaptureDisplay display = display_;
    while (captureLoop(std::move(started), display)) started = nullptr;
  });
  if (!thread) {
    shared_->delivering = false;
    gate_->post([completion] { (*completion)(PlatformError{"No thread could be started for the capture"}); });
    return;
  }
  thread_ = std::move(*thread);
}

void MutterScreenStream::stopCapture(Completion done) {
  halt();
  gate_->post([done = std::move(done)] { done(std::nullopt); });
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

bool MutterScreenStream::captureLoop(Completion started, CaptureDisplay& display) {
  auto fail = [&](const std::string& text) {
    // A later session that cannot start ends the stream as a failure would.
    if (!started) return stopWithReason(text);
    gate_->post([shared = shared_, started = std::move(started), text] {
      shared->delivering = false;
      started(PlatformError{text});
    });
  };
  MutterRemoteDesktopSession::Options options;
  options.busAddress = desktop_->busAddress();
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
  gate_->post([desktop = desktop_, weak = std::weak_ptr(session), display, width = configuration_.width,
               height = configuration_.height] {
    if (auto live = weak.lock()) desktop->attach(live, display, width, height);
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
      resized = monitorResized(display);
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

bool MutterScreenStream::monitorResized(CaptureDisplay& display) {
  // A monitor that is gone, or the same size, is no reason to go on: a locked
  // screen or a compositor restart end the session too. The compositor closes
  // the session before it has drawn the changed monitors, and answers only
  // once it has: a late answer is waited for, within a bound.
  const auto monitors =
      desktop_->monitorsAnswered(std::chrono::steady_clock::now() + MutterDesktop::lateAnswerBound, [this] {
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
