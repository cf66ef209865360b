#include "platform/x11/X11ScreenStream.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11/FrameScaler.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

namespace {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A shared-memory image attached to the server, detached and freed with its owner.
class ShmImage {
 public:
  ShmImage(Display* display, int width, int height) : display_(display) {
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                             nullptr, &info_, width, height);
    if (!image_) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    void* address = shmat(info_.shmid, nullptr, 0);
    // Marked for removal at once, so a crash cannot leave the segment behind.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return;
    info_.shmaddr = image_->data = static_cast<char*>(address);
    info_.readOnly = False;
    X11Connection::takeLastError();
    if (!XShmAttach(display, &info_)) return;
    XSync(display, False);
    attached_ = X11Connection::takeLastError() == 0;
  }
  ~ShmImage() {
    if (attached_) XShmDetach(display_, &info_);
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  bool usable() const { return attached_ && image_->bits_per_pixel == 32; }
  XImage* image() const { return image_; }

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// Blends the pointer's premultiplied ARGB image into the grab.
void drawCursor(Display* display, const CaptureDisplay& area, XImage& image) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return;
  const long left = cursor->x - cursor->xhot - area.x;
  const long top = cursor->y - cursor->yhot - area.y;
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
}

}  // namespace

X11ScreenStream::X11ScreenStream(core::MainQueue& queue, std::string displayName, CaptureDisplay display,
                                 ScreenStreamConfiguration configuration,
                                 std::set<std::uint32_t> excludedWindows, ScreenStreamSink sink)
    : queue_(queue),
      displayName_(std::move(displayName)),
      display_(display),
      configuration_(configuration),
      excludedWindows_(std::move(excludedWindows)),
      shared_(std::make_shared<Shared>()) {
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
    queue_.post([done] { done(PlatformError{"The stream has already been started"}); });
    return;
  }
  shared_->delivering = true;
  thread_ = std::thread([this, done = std::move(done)] { captureLoop(done); });
}

void X11ScreenStream::stopCapture(Completion done) {
  halt();
  queue_.post([done = std::move(done)] { done(std::nullopt); });
}

void X11ScreenStream::updateExcludedWindows(std::set<std::uint32_t> windows, Completion done) {
  // Leaving windows out of the picture needs compositing, which this grabber
  // does not do yet; the set is kept for it.
  excludedWindows_ = std::move(windows);
  queue_.post([done = std::move(done)] { done(std::nullopt); });
}

void X11ScreenStream::post(ScreenFrame frame) {
  ++shared_->outstanding;
  queue_.post([shared = shared_, frame = std::move(frame)]() mutable {
    --shared->outstanding;
    if (shared->delivering && shared->sink.onFrame) shared->sink.onFrame(std::move(frame));
  });
}

void X11ScreenStream::captureLoop(Completion started) {
  auto fail = [&](const std::string& text) {
    queue_.post([shared = shared_, started, text] {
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
  ShmImage grab(x, width, height);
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
  queue_.post([started] { started(std::nullopt); });

  FrameScaler scaler;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / configuration_.fps));
  auto next = std::chrono::steady_clock::now();
  bool changed = true;
  int pointerX = -1;
  int pointerY = -1;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) break;
    }
    next = std::max(next + interval, std::chrono::steady_clock::now());

    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (damage != None && event.type == damageEvent + XDamageNotify) changed = true;
      if (fixes && event.type == fixesEvent + XFixesCursorNotify) changed = true;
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
      queue_.post([shared = shared_] {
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
    if (!XShmGetImage(x, root, grab.image(), static_cast<int>(display_.x), static_cast<int>(display_.y),
                      AllPlanes)) {
      continue;
    }
    changed = false;
    if (configuration_.showsCursor && fixes) drawCursor(x, display_, *grab.image());
    auto image = FrameImage::make(configuration_.pixelFormat, configuration_.width, configuration_.height);
    scaler.compose(reinterpret_cast<const std::uint8_t*>(grab.image()->data), grab.image()->bytes_per_line,
                   width, height, *image);
    post(ScreenFrame{FrameStatus::complete, pts, std::move(image)});
  }
  if (damage != None) XDamageDestroy(x, damage);
}

}  // namespace kestrune
