#include "platform/x11/X11ScreenStream.hpp"

#include <algorithm>
#include <chrono>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "core/runtime/MainQueueGate.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/FrameImagePool.hpp"
#include "platform/x11/FrameScaler.hpp"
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

}  // namespace

X11ScreenStream::X11ScreenStream(core::MainQueue& queue, std::string displayName, CaptureDisplay display,
                                 ScreenStreamConfiguration configuration,
                                 std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink)
    : gate_(queue.gate()),
      displayName_(std::move(displayName)),
      display_(display),
      configuration_(configuration),
      shared_(std::make_shared<Shared>()),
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
  wake_.notify_all();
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
  gate_->post([done = std::move(done)] { done(std::nullopt); });
}

void X11ScreenStream::post(ScreenFrame frame) {
  ++shared_->outstanding;
  const bool posted = gate_->post([shared = shared_, frame = std::move(frame)]() mutable {
    --shared->outstanding;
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
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / configuration_.fps));
  auto next = std::chrono::steady_clock::now();
  bool changed = true;
  int pointerX = -1;
  int pointerY = -1;
  // While windows are left out, the picture is composed without them; the
  // plain grab of the root stays the path without exclusions.
  std::set<std::uint32_t> excluded;
  std::unique_ptr<X11WindowComposer> composer;
  bool composingWorks = true;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) break;
      if (exclusionsChanged_) {
        exclusionsChanged_ = false;
        excluded = excludedWindows_;
        changed = true;
      }
    }
    next = std::max(next + interval, std::chrono::steady_clock::now());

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

    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (damage != None && event.type == damageEvent + XDamageNotify) changed = true;
      if (fixes && event.type == fixesEvent + XFixesCursorNotify) changed = true;
      if (composer && composer->handleEvent(event)) changed = true;
    }
    if (damage == None) changed = true;
    if (configuration_.showsCursor) {
      Window rootReturn = 0;
      Window child = 0;
      int rootX = 0;
      int rootY = 0;
      int winX = 0;
      int winY = 0;
      unsigned int mask = 0;
      if (XQueryPointer(x, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) &&
          (rootX != pointerX || rootY != pointerY)) {
        pointerX = rootX;
        pointerY = rootY;
        changed = true;
      }
    }
    if (connection->lost()) {
      gate_->post([shared = shared_] {
        if (shared->delivering && shared->sink.onStopped)
          shared->sink.onStopped("The X server connection was lost");
        shared->delivering = false;
      });
      break;
    }
    if (shared_->outstanding.load() >= configuration_.queueDepth) continue;
    const double pts = monotonicSeconds();
    if (!changed) {
      post(ScreenFrame{FrameStatus::idle, pts, nullptr});
      continue;
    }
    if (damage != None) XDamageSubtract(x, damage, None, None);
    if (composer) {
      if (!composer->composeInto(excluded)) continue;
    } else if (!grab.read(root, static_cast<int>(display_.x), static_cast<int>(display_.y))) {
      continue;
    }
    changed = false;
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
    post(ScreenFrame{FrameStatus::complete, pts, std::move(image)});
  }
  composer.reset();
  if (damage != None) XDamageDestroy(x, damage);
}

}  // namespace kestrune
