#include "platform/x11/X11ScreenStream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "core/runtime/MainQueueGate.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/FrameImagePool.hpp"
#include "platform/libyuv/FrameScaler.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11ShmImage.hpp"
#include "platform/x11/X11WindowComposer.hpp"

namespace kestrune {

namespace {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct DrawnRectangle {
  long left = 0, top = 0;
  int width = 0, height = 0;
};

// Blends the pointer's premultiplied ARGB image into the grab; returns where.
DrawnRectangle drawCursor(Display* display, const CaptureDisplay& area, XImage& image) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return {};
  const long left = cursor->x - cursor->xhot - area.x;
  const long top = cursor->y - cursor->yhot - area.y;
  const DrawnRectangle drawn{left, top, cursor->width, cursor->height};
  for (int row = 0; row < cursor->height; ++row) {
    const long y = top + row;
    if (y < 0 || y >= image.height) continue;
    auto* line = reinterpret_cast<std::uint8_t*>(image.data) + y * image.bytes_per_line;
    for (int column = 0; column < cursor->width; ++column) {
      const long x = left + column;
      if (x < 0 || x >= image.width) continue;
      const auto pixel = static_cast<std::uint32_t>(cursor->pixels[row * cursor->width + column]);
      const std::uint32_t alpha = pixel >> 24;
      if (alpha == 0) continue;
      std::uint8_t* target = line + x * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t source = (pixel >> (8 * channel)) & 0xff;
        target[channel] = static_cast<std::uint8_t>(source + target[channel] * (255 - alpha) / 255);
      }
    }
  }
  XFree(cursor);
  return drawn;
}

// Until an event from the server, a signal of the wake-up, or `until` (none: no time-out).
void waitForEvents(Display* x, int wake, std::optional<FramePacer::Clock::time_point> until) {
  // Xlib may hold events it read along with a reply: only an empty queue
  // lets the socket tell when the next one comes.
  if (XPending(x) > 0) return;
  timespec timeout{};
  if (until) {
    const auto left = std::max(*until - FramePacer::Clock::now(), FramePacer::Clock::duration::zero());
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  }
  pollfd fds[2] = {{ConnectionNumber(x), POLLIN, 0}, {wake, POLLIN, 0}};
  ppoll(fds, 2, until ? &timeout : nullptr, nullptr);
}

}  // namespace

X11ScreenStream::Wake::Wake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

X11ScreenStream::Wake::~Wake() {
  if (fd_ >= 0) close(fd_);
}

void X11ScreenStream::Wake::signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
}

void X11ScreenStream::Wake::clear() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = read(fd_, &count, sizeof count);
}

X11ScreenStream::X11ScreenStream(core::MainQueue& queue, std::string displayName, CaptureDisplay display,
                                 ScreenStreamConfiguration configuration,
                                 std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink,
                                 std::shared_ptr<ScreenStreamCounts> counts)
    : gate_(queue.gate()),
      displayName_(std::move(displayName)),
      display_(display),
      configuration_(configuration),
      shared_(std::make_shared<Shared>()),
      counts_(counts ? std::move(counts) : std::make_shared<ScreenStreamCounts>()),
      excludedWindows_(std::move(excludedWindows)) {
  shared_->sink = std::move(sink);
  configuration_.queueDepth = std::max(configuration_.queueDepth, 1);
}

X11ScreenStream::~X11ScreenStream() {
  halt();
}

void X11ScreenStream::halt() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  shared_->wake.signal();
  if (thread_.joinable()) thread_.join();
  shared_->delivering = false;
}

void X11ScreenStream::startCapture(Completion done) {
  if (thread_.joinable()) {
    gate_->post([done] { done(PlatformError{"The stream has already been started"}); });
    return;
  }
  shared_->delivering = true;
  // The completion goes to the main queue once and is not kept by the thread:
  // it may hold the owner of this stream, which must be free to drop it.
  auto completion = std::make_shared<Completion>(std::move(done));
  auto thread = core::ThreadStarter().start([this, completion] { captureLoop(std::move(*completion)); });
  if (!thread) {
    shared_->delivering = false;
    gate_->post([completion] { (*completion)(PlatformError{"No thread could be started for the capture"}); });
    return;
  }
  thread_ = std::move(*thread);
}

void X11ScreenStream::stopCapture(Completion done) {
  halt();
  gate_->post([done = std::move(done)] { done(std::nullopt); });
}

void X11ScreenStream::updateExcludedWindows(std::set<std::uint32_t> windows, Completion done) {
  {
    std::lock_guard lock(mutex_);
    excludedWindows_ = std::move(windows);
    exclusionsChanged_ = true;
  }
  shared_->wake.signal();
  gate_->post([done = std::move(done)] { done(std::nullopt); });
}

void X11ScreenStream::post(ScreenFrame frame) {
  ++shared_->outstanding;
  const bool posted = gate_->post([shared = shared_, frame = std::move(frame)]() mutable {
    --shared->outstanding;
    if (shared->roomWanted) shared->wake.signal();
    if (shared->delivering && shared->sink.onFrame) shared->sink.onFrame(std::move(frame));
  });
  if (!posted) --shared_->outstanding;
}

void X11ScreenStream::captureLoop(Completion started) {
  // Everything from this thread goes through the gate: the queue may be
  // going while the run is still live.
  auto fail = [&](const std::string& text) {
    gate_->post([shared = shared_, started = std::move(started), text] {
      shared->delivering = false;
      started(PlatformError{text});
    });
  };
  if (shared_->wake.get() < 0) return fail("Cannot make the capture thread's wake-up");
  auto connection = X11Connection::open(displayName_);
  if (!connection) return fail("Cannot open the X display");
  Display* x = connection->get();
  const Window root = DefaultRootWindow(x);
  if (!XShmQueryExtension(x)) return fail("The X server has no MIT-SHM extension");
  const int width = static_cast<int>(display_.width);
  const int height = static_cast<int>(display_.height);
  X11ShmImage grab(x, width, height);
  if (!grab.usable()) return fail("The X server refused the shared-memory image");

  int damageEvent = 0;
  int damageError = 0;
  Damage damage = None;
  if (XDamageQueryExtension(x, &damageEvent, &damageError))
    damage = XDamageCreate(x, root, XDamageReportNonEmpty);
  int fixesEvent = 0;
  int fixesError = 0;
  const bool fixes = XFixesQueryExtension(x, &fixesEvent, &fixesError);
  if (fixes) XFixesSelectCursorInput(x, root, XFixesDisplayCursorNotifyMask);
  XSync(x, False);
  gate_->post([started = std::move(started)] { started(std::nullopt); });

  FrameScaler scaler;
  FrameImagePool pictures(configuration_.pixelFormat, configuration_.width, configuration_.height,
                          FrameImagePool::keptForQueueDepth(configuration_.queueDepth));
  using Clock = FramePacer::Clock;
  FramePacer pacer(configuration_.fps, Clock::now());
  auto& counts = *counts_;
  // Damage notices since the last picture; more than one is updates shown together.
  std::uint64_t changesSincePicture = 0;
  // Each wait for the rate or the queue is counted once, however often events wake it.
  bool heldForRate = false;
  bool heldForQueue = false;
  int pointerX = -1;
  int pointerY = -1;
  // While windows are left out, the picture is composed without them; the
  // plain grab of the root stays the path without exclusions.
  std::set<std::uint32_t> excluded;
  std::unique_ptr<X11WindowComposer> composer;
  bool composingWorks = true;
  for (;;) {
    shared_->wake.clear();
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_) break;
      if (exclusionsChanged_) {
        exclusionsChanged_ = false;
        excluded = excludedWindows_;
        pacer.changed();
      }
    }

    if (excluded.empty()) {
      composer.reset();
    } else if (!composer && composingWorks) {
      composer = std::make_unique<X11WindowComposer>(*connection, grab, static_cast<int>(display_.x),
                                                     static_cast<int>(display_.y));
      // Without Composite or Render nothing can be left out: the plain grab
      // goes on, showing what the screen shows.
      if (!composer->isUsable()) composer.reset();
      composingWorks = composer != nullptr;
    }

    // Each damage notice is answered at once, so that the next one means
    // the screen was drawn on again: the stream sees every update the
    // scene makes, not only the first since its last picture.
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (damage != None && event.type == damageEvent + XDamageNotify) {
        XDamageSubtract(x, damage, None, None);
        ++changesSincePicture;
        ++counts.changes;
        pacer.changed();
      }
      if (fixes && event.type == fixesEvent + XFixesCursorNotify) pacer.changed();
      if (composer && composer->handleEvent(event)) pacer.changed();
    }
    if (connection->lost()) {
      gate_->post([shared = shared_] {
        if (shared->delivering && shared->sink.onStopped)
          shared->sink.onStopped("The X server connection was lost");
        shared->delivering = false;
      });
      break;
    }

    auto now = Clock::now();
    if (pacer.tickDue(now)) {
      // Without damage every interval may have changed the screen.
      if (damage == None) pacer.changed();
      if (configuration_.showsCursor) {
        Window rootReturn = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int winX = 0;
        int winY = 0;
        unsigned int mask = 0;
        // The pointer moves without damage: it is looked at once an interval.
        if (XQueryPointer(x, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) &&
            (rootX != pointerX || rootY != pointerY)) {
          pointerX = rootX;
          pointerY = rootY;
          pacer.changed();
        }
      }
      now = Clock::now();
    }

    const auto step = pacer.step(now);
    if (step != FramePacer::Step::wait && shared_->outstanding.load() >= configuration_.queueDepth) {
      // The main queue wakes this thread when it takes a frame.
      if (step == FramePacer::Step::picture && !heldForQueue) {
        heldForQueue = true;
        ++counts.heldForQueue;
      }
      shared_->roomWanted = true;
      if (shared_->outstanding.load() >= configuration_.queueDepth)
        waitForEvents(x, shared_->wake.get(), std::nullopt);
      shared_->roomWanted = false;
      continue;
    }
    if (step == FramePacer::Step::wait) {
      if (pacer.hasChange() && !heldForRate) {
        heldForRate = true;
        ++counts.heldForRate;
      }
      waitForEvents(x, shared_->wake.get(), pacer.wakeAt());
      continue;
    }
    const double pts = monotonicSeconds();
    if (step == FramePacer::Step::idle) {
      pacer.deliveredIdle(now);
      ++counts.idleFrames;
      post(ScreenFrame{FrameStatus::idle, pts, nullptr});
      continue;
    }
    if (damage != None) XDamageSubtract(x, damage, None, None);
    const auto grabBegin = Clock::now();
    const bool read = composer ? composer->composeInto(excluded)
                               : grab.read(root, static_cast<int>(display_.x), static_cast<int>(display_.y));
    counts.grabMicroseconds += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - grabBegin).count());
    if (!read) {
      ++counts.failedGrabs;
      pacer.pictureFailed(now);
      continue;
    }
    pacer.tookPicture(now);
    heldForRate = false;
    heldForQueue = false;
    if (changesSincePicture > 1) counts.coalesced += changesSincePicture - 1;
    changesSincePicture = 0;
    if (configuration_.showsCursor && fixes) {
      const auto drawn = drawCursor(x, display_, *grab.image());
      // Composed in place, the pointer sits in the picture itself until painted over.
      if (composer && composer->composesInPlace()) {
        composer->markDirty(static_cast<int>(drawn.left), static_cast<int>(drawn.top), drawn.width,
                            drawn.height);
      }
    }
    auto image = pictures.take();
    scaler.compose(reinterpret_cast<const std::uint8_t*>(grab.image()->data), grab.image()->bytes_per_line,
                   width, height, *image);
    ++counts.pictures;
    post(ScreenFrame{FrameStatus::complete, pts, std::move(image)});
  }
  composer.reset();
  if (damage != None) XDamageDestroy(x, damage);
}

}  // namespace kestrune
