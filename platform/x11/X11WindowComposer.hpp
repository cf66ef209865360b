#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <X11/Xlib.h>

namespace kestrune {

class X11Connection;
class X11ShmImage;

// Builds the picture of one screen rectangle without some top-level windows,
// for a capture that must see through them (the privacy curtain). The root's
// children are redirected in automatic mode, so the screen itself still shows
// them; each composition paints the root background and then every other
// viewable top-level window in stacking order into an off-screen pixmap with
// XRender, each pixel once (windows above hide what they cover). Where the
// server shares pixmaps, that pixmap lives in the capture's own shared-memory
// image, so the picture needs no read at all; elsewhere one shared-memory
// read fetches it. Top-level windows are watched through their structure
// events and their damage; a window that vanishes or errs while a picture is
// made is dropped from that picture, never the whole of it. Used on one
// thread with the connection it was made on; the redirection ends with it.
class X11WindowComposer {
 public:
  // Composes the rectangle of the root at (x, y) of the image's size into the image.
  X11WindowComposer(X11Connection& connection, X11ShmImage& image, int x, int y);
  ~X11WindowComposer();
  X11WindowComposer(const X11WindowComposer&) = delete;
  X11WindowComposer& operator=(const X11WindowComposer&) = delete;

  // False when the server lacks Composite or Render: nothing can be left out.
  bool isUsable() const { return usable_; }
  // Takes one event of the connection; true when the composed picture may have changed.
  bool handleEvent(const XEvent& event);
  // Puts the picture of the area without the given windows into the image
  // (unknown ids are ignored); false when the server gave no picture.
  bool composeInto(const std::set<std::uint32_t>& excluded);
  // The picture persists between compositions and only what changed is
  // painted again; a rectangle of the area drawn over in the image (the
  // pointer) is painted afresh next time.
  void markDirty(int x, int y, int width, int height);
  // Whether pictures are composed straight into the image's memory.
  bool composesInPlace() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool usable_ = false;
};

}  // namespace kestrune
