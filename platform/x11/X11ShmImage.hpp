#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace kestrune {

// A shared-memory image of the screen's default visual attached to the
// server, detached and freed with its owner; the segment is marked for
// removal at once, so a crash cannot leave it behind.
class X11ShmImage {
 public:
  X11ShmImage(Display* display, int width, int height);
  ~X11ShmImage();
  X11ShmImage(const X11ShmImage&) = delete;
  X11ShmImage& operator=(const X11ShmImage&) = delete;

  bool usable() const { return attached_ && image_->bits_per_pixel == 32; }
  XImage* image() const { return image_; }
  const XShmSegmentInfo& segment() const { return info_; }
  // Reads the drawable's rectangle at (x, y) of the image's size; false when the server refused.
  bool read(Drawable drawable, int x, int y);

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

}  // namespace kestrune
