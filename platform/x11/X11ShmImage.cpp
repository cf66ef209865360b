/*
 * Backs an XImage with a System V segment that the server maps too; the constructor stops at the
 * first failed step, leaving attached_ false, and the destructor undoes only the steps reached.
 */
#include "platform/x11/X11ShmImage.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xutil.h>

#include "platform/x11/X11Connection.hpp"

namespace kestrune {

X11ShmImage::X11ShmImage(Display* display, int width, int height) : display_(display) {
  const int screen = DefaultScreen(display);
  image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                           nullptr, &info_, width, height);
  if (!image_) return;
  info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                       IPC_CREAT | 0600);
  if (info_.shmid < 0) return;
  void* address = shmat(info_.shmid, nullptr, 0);
  // Comes before the check of the address, so that a failed shmat leaves no segment behind either.
  shmctl(info_.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return;
  info_.shmaddr = image_->data = static_cast<char*>(address);
  info_.readOnly = False;
  X11Connection::takeLastError();
  if (!XShmAttach(display, &info_)) return;
  // A refused attach shows only as an error, which XSync brings in before the check.
  XSync(display, False);
  attached_ = X11Connection::takeLastError() == 0;
}

X11ShmImage::~X11ShmImage() {
  if (attached_) XShmDetach(display_, &info_);
  if (info_.shmaddr) shmdt(info_.shmaddr);
  if (image_) {
    // XDestroyImage would otherwise free the pixels, which belong to the segment.
    image_->data = nullptr;
    XDestroyImage(image_);
  }
}

bool X11ShmImage::read(Drawable drawable, int x, int y) {
  return XShmGetImage(display_, drawable, image_, x, y, AllPlanes) != 0;
}

}  // namespace kestrune
