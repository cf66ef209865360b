/*
 * Builds a picture of the screen from its top-level windows, without the excluded ones, by drawing
 * on the server with XRender. The constructor redirects the root's children and makes the target
 * pixmap. handleEvent turns structure, property and damage events into a window table and a dirty
 * region, and composeInto repaints just that region and brings the pixels into the image. Pending
 * events must therefore go through handleEvent before each composition. An X error found at the
 * end of a composition discards the cached windows and background, so that the next one starts
 * afresh.
 */
#include "platform/x11/X11WindowComposer.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11ShmImage.hpp"

namespace kestrune {

namespace {

// An Xlib region, destroyed with its owner.
class RegionHandle {
 public:
  RegionHandle() : region_(XCreateRegion()) {}
  ~RegionHandle() { XDestroyRegion(region_); }
  // The source gets a new region, so its destructor still has one to destroy; layers are moved
  // into a vector this way.
  RegionHandle(RegionHandle&& other) noexcept : region_(other.region_) { other.region_ = XCreateRegion(); }
  RegionHandle& operator=(RegionHandle&&) = delete;
  RegionHandle(const RegionHandle&) = delete;
  RegionHandle& operator=(const RegionHandle&) = delete;

  Region get() const { return region_; }
  // XRectangle has 16-bit fields: positions must fit a short and sizes an unsigned short.
  void add(int x, int y, int width, int height) {
    XRectangle rectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width),
                         static_cast<unsigned short>(height)};
    XUnionRectWithRegion(&rectangle, region_, region_);
  }
  bool empty() const { return XEmptyRegion(region_); }
  void clear() {
    XDestroyRegion(region_);
    region_ = XCreateRegion();
  }

 private:
  Region region_;
};

// The first property that names a pixmap wins. The pixmap belongs to another client and may
// already be freed, so the caller has to check it before use.
std::optional<Pixmap> rootBackgroundPixmap(Display* display, Window root) {
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) continue;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, atom, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after,
                           &data) != Success)
      continue;
    Pixmap pixmap = None;
    // Xlib returns format 32 items as longs, even where a long has 64 bits, hence the type of the
    // cast.
    if (type == XA_PIXMAP && format == 32 && count == 1 && data)
      pixmap = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    if (pixmap != None) return pixmap;
  }
  return std::nullopt;
}

}  // namespace

// What is kept between compositions. Window positions are in root coordinates, as the server
// reports them; the dirty region and the target are in picture coordinates, which are root
// coordinates minus (x, y).
struct X11WindowComposer::State {
  // One top-level window as the last events left it.
  struct Tracked {
    int x = 0, y = 0, width = 0, height = 0, border = 0;
    bool viewable = false;
    bool paintable = false;  // InputOutput with a Render format
    bool translucent = false;
    XRenderPictFormat* format = nullptr;
    // Made when the window is first painted, whereas damage is made as soon as it is tracked.
    Picture picture = None;
    Damage damage = None;
  };

  X11Connection* connection = nullptr;
  Display* display = nullptr;
  X11ShmImage* image = nullptr;
  // The target shares the image's memory, so no read-back is needed.
  bool inPlace = false;
  bool restack = true;  // the stacking order must be read again
  // Bottom to top, the order in which XQueryTree lists children.
  std::vector<Window> stack;
  Window root = None;
  int x = 0, y = 0, width = 0, height = 0;
  Pixmap target = None;
  Picture targetPicture = None;
  Picture background = None;
  // Set once the background was looked up, found or not, so that a missing one is not asked for at
  // each composition.
  bool backgroundKnown = false;
  int damageEvent = 0;
  // What must be painted again: the picture persists between compositions.
  RegionHandle dirty;
  // The next composition repaints everything; true at first because the target holds no picture
  // yet.
  bool full = true;
  std::set<std::uint32_t> lastExcluded;
  Atom backgroundAtoms[2] = {None, None};
  std::unordered_map<Window, Tracked> windows;

  // Frees what the server still holds for the window; a window already
  // destroyed took its picture and damage with it.
  void release(Tracked& window, bool destroyed) {
    if (!destroyed) {
      if (window.picture != None) XRenderFreePicture(display, window.picture);
      if (window.damage != None) XDamageDestroy(display, window.damage);
    }
    window.picture = None;
    window.damage = None;
  }

  void forgetAll() {
    for (auto& [id, window] : windows) release(window, false);
    windows.clear();
  }

  void dropBackground() {
    if (background != None) XRenderFreePicture(display, background);
    background = None;
    backgroundKnown = false;
  }

  // Asks the server just for a window not yet in the table; from then on handleEvent keeps the
  // entry current. Null when the window is already gone. The pointer stays good while other
  // windows are added, because unordered_map does not move its elements, and composeInto relies on
  // that for its layers.
  Tracked* track(Window id) {
    if (auto found = windows.find(id); found != windows.end()) return &found->second;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, id, &attributes)) return nullptr;
    Tracked window;
    window.x = attributes.x;
    window.y = attributes.y;
    window.width = attributes.width;
    window.height = attributes.height;
    window.border = attributes.border_width;
    window.viewable = attributes.map_state == IsViewable;
    // An InputOnly window has no pixels, so it keeps a null format and is not painted.
    if (attributes.c_class == InputOutput)
      window.format = XRenderFindVisualFormat(display, attributes.visual);
    window.paintable = window.format != nullptr;
    // Judged by the format, not by the pixels: an ARGB visual with alphaMask 0xff counts as
    // translucent even when its content is opaque, and a plain RGB one with mask 0 does not.
    window.translucent =
        window.format && window.format->type == PictTypeDirect && window.format->direct.alphaMask != 0;
    // Damage on the window itself: drawing beneath the curtain never
    // reaches the root, so the root's damage alone would miss it.
    if (window.paintable) window.damage = XDamageCreate(display, id, XDamageReportBoundingBox);
    return &windows.emplace(id, window).first->second;
  }

  // Asks for the pixmap once, until dropBackground clears backgroundKnown. The drawing below spans
  // the whole picture, and the clip limits it to the part that needs paint.
  void paintBackground(Region clip) {
    if (!backgroundKnown) {
      backgroundKnown = true;
      if (const auto pixmap = rootBackgroundPixmap(display, root)) {
        Window ignored = None;
        int px = 0, py = 0;
        unsigned int pw = 0, ph = 0, pb = 0, depth = 0;
        // The picture below uses the default visual's format, so a pixmap of another depth cannot
        // be used and black is painted instead.
        if (XGetGeometry(display, *pixmap, &ignored, &px, &py, &pw, &ph, &pb, &depth) &&
            static_cast<int>(depth) == DefaultDepth(display, DefaultScreen(display))) {
          // Lets a pixmap smaller than the root fill it.
          XRenderPictureAttributes repeat{};
          repeat.repeat = RepeatNormal;
          background = XRenderCreatePicture(
              display, *pixmap,
              XRenderFindVisualFormat(display, DefaultVisual(display, DefaultScreen(display))), CPRepeat,
              &repeat);
        }
      }
    }
    XRenderSetPictureClipRegion(display, targetPicture, clip);
    if (background != None) {
      // The background tiles from the root's origin.
      XRenderComposite(display, PictOpSrc, background, None, targetPicture, x, y, 0, 0, 0, 0,
                       static_cast<unsigned>(width), static_cast<unsigned>(height));
    } else {
      // What a desktop without a published background shows under the curtain: black.
      const XRenderColor black{0, 0, 0, 0xffff};
      XRenderFillRectangle(display, PictOpSrc, targetPicture, &black, 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height));
    }
  }
};

// The connection and the image are kept as pointers and must outlive the composer. An early return
// skips the last line, the one place here that sets usable_.
X11WindowComposer::X11WindowComposer(X11Connection& connection, X11ShmImage& image, int x, int y)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.connection = &connection;
  s.display = connection.get();
  s.image = &image;
  s.root = DefaultRootWindow(s.display);
  s.x = x;
  s.y = y;
  s.width = image.usable() ? image.image()->width : 0;
  s.height = image.usable() ? image.image()->height : 0;
  int event = 0, error = 0, major = 0, minor = 0, damageError = 0;
  if (!XCompositeQueryExtension(s.display, &event, &error) ||
      !XRenderQueryExtension(s.display, &event, &error) ||
      !XDamageQueryExtension(s.display, &s.damageEvent, &damageError))
    return;
  XCompositeQueryVersion(s.display, &major, &minor);
  // Version 0.1 is refused, 0.2 and 1.0 pass.
  if (major == 0 && minor < 2) return;
  // Discards an older error, so that it is not taken for one of the requests below.
  X11Connection::takeLastError();
  const int screen = DefaultScreen(s.display);
  XRenderPictFormat* format = XRenderFindVisualFormat(s.display, DefaultVisual(s.display, screen));
  if (!format || s.width <= 0 || s.height <= 0) return;
  // False creates the name if need be: a background published later can then be recognised by its
  // PropertyNotify.
  s.backgroundAtoms[0] = XInternAtom(s.display, "_XROOTPMAP_ID", False);
  s.backgroundAtoms[1] = XInternAtom(s.display, "ESETROOT_PMAP_ID", False);
  // Automatic: the server keeps drawing every window on the screen itself.
  XCompositeRedirectSubwindows(s.display, s.root, CompositeRedirectAutomatic);
  // Selected before any window is looked up, so a change that follows the lookup arrives as an
  // event.
  XSelectInput(s.display, s.root, SubstructureNotifyMask | PropertyChangeMask);
  const auto depth = static_cast<unsigned>(DefaultDepth(s.display, screen));
  int shmMajor = 0, shmMinor = 0;
  Bool sharedPixmaps = False;
  if (XShmQueryVersion(s.display, &shmMajor, &shmMinor, &sharedPixmaps) && sharedPixmaps &&
      XShmPixmapFormat(s.display) == ZPixmap) {
    // The image's own memory as the pixmap: the composed picture is there once the server is done.
    XShmSegmentInfo segment = image.segment();
    s.target = XShmCreatePixmap(s.display, s.root, segment.shmaddr, &segment, static_cast<unsigned>(s.width),
                                static_cast<unsigned>(s.height), depth);
    // The request returns before the server has judged it; this waits for a possible error.
    XSync(s.display, False);
    s.inPlace = X11Connection::takeLastError() == 0;
    if (!s.inPlace) {
      XFreePixmap(s.display, s.target);
      s.target = None;
    }
  }
  // Separate memory on the server: composeInto then copies it into the image with read.
  if (s.target == None)
    s.target = XCreatePixmap(s.display, s.root, static_cast<unsigned>(s.width),
                             static_cast<unsigned>(s.height), depth);
  XRenderPictureAttributes attributes{};
  s.targetPicture = XRenderCreatePicture(s.display, s.target, format, 0, &attributes);
  XSync(s.display, False);
  usable_ = X11Connection::takeLastError() == 0;
}

X11WindowComposer::~X11WindowComposer() {
  auto& s = *state_;
  // A server that went away took all of it along.
  if (!s.display || s.connection->lost()) return;
  s.forgetAll();
  s.dropBackground();
  if (s.targetPicture != None) XRenderFreePicture(s.display, s.targetPicture);
  if (s.target != None) XFreePixmap(s.display, s.target);
  // The connection lives on when the stream returns to plain grabs, so events and redirection are
  // undone. This replaces the connection's whole core event mask on the root; the stream's cursor
  // and damage notices are selected through their extensions and continue.
  XSelectInput(s.display, s.root, NoEventMask);
  XCompositeUnredirectSubwindows(s.display, s.root, CompositeRedirectAutomatic);
  XSync(s.display, False);
  // Keeps errors of this cleanup, such as for a window that has just gone, from the next check.
  X11Connection::takeLastError();
}

// True when the picture may have changed, which the capture loop takes as a reason to make a new
// one. Events update the table without asking the server; a window not in it needs no update,
// since track reads its state when it is first needed.
bool X11WindowComposer::handleEvent(const XEvent& event) {
  auto& s = *state_;
  auto find = [&s](Window id) -> State::Tracked* {
    const auto found = s.windows.find(id);
    return found == s.windows.end() ? nullptr : &found->second;
  };
  switch (event.type) {
    case ConfigureNotify:
      if (event.xconfigure.event != s.root) return false;
      // A configure can change the order as well as the place, and a move uncovers what lay
      // beneath.
      s.restack = true;
      s.full = true;
      if (auto* window = find(event.xconfigure.window)) {
        window->x = event.xconfigure.x;
        window->y = event.xconfigure.y;
        window->width = event.xconfigure.width;
        window->height = event.xconfigure.height;
        window->border = event.xconfigure.border_width;
      }
      return true;
    case GravityNotify:
      s.full = true;
      if (auto* window = find(event.xgravity.window)) {
        window->x = event.xgravity.x;
        window->y = event.xgravity.y;
      }
      return true;
    case MapNotify:
      s.restack = true;
      s.full = true;
      if (auto* window = find(event.xmap.window)) window->viewable = true;
      return true;
    case UnmapNotify:
      // The window keeps its place in the stack; viewable alone takes it out of the picture.
      s.full = true;
      if (auto* window = find(event.xunmap.window)) window->viewable = false;
      return true;
    case DestroyNotify:
      s.restack = true;
      s.full = true;
      if (auto* window = find(event.xdestroywindow.window)) {
        s.release(*window, true);
        s.windows.erase(event.xdestroywindow.window);
      }
      return true;
    case ReparentNotify:
      s.restack = true;
      s.full = true;
      // Gone under a frame, or back to the root: looked up afresh if it shows up again.
      if (auto* window = find(event.xreparent.window)) {
        s.release(*window, false);
        s.windows.erase(event.xreparent.window);
      }
      return true;
    case CirculateNotify:
      s.restack = true;
      s.full = true;
      return true;
    case CreateNotify:
      // Not yet mapped: only the order is news.
      s.restack = true;
      return false;
    case PropertyNotify:
      if (event.xproperty.window == s.root &&
          (event.xproperty.atom == s.backgroundAtoms[0] || event.xproperty.atom == s.backgroundAtoms[1])) {
        // Also reached when the property is deleted; the next paint looks the pixmap up again.
        s.dropBackground();
        s.full = true;
        return true;
      }
      return false;
    default:
      if (event.type == s.damageEvent + XDamageNotify) {
        // The bounding box of what the window drew since the last picture.
        const auto& damaged = reinterpret_cast<const XDamageNotifyEvent&>(event);
        // The stream's damage on the root comes through here too, finds no entry and returns
        // false.
        if (auto* window = find(damaged.drawable)) {
          // Damage counts from inside the border. With the display at x 1920, a window at 2000
          // with border 2 and damage at 10 gives 2000 + 2 + 10 - 1920 = 92.
          s.dirty.add(window->x + window->border + damaged.area.x - s.x,
                      window->y + window->border + damaged.area.y - s.y, damaged.area.width,
                      damaged.area.height);
          return true;
        }
      }
      return false;
  }
}

// Refreshes the stacking order, settles the dirty region, divides it among the windows from the
// top down, then paints from the bottom up. False when the composer is unusable or the read-back
// fails.
bool X11WindowComposer::composeInto(const std::set<std::uint32_t>& excluded) {
  if (!usable_) return false;
  auto& s = *state_;
  // The structure events tell when the order may have changed; only then is it asked for.
  if (s.restack) {
    s.restack = false;
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    s.stack.clear();
    if (XQueryTree(s.display, s.root, &rootReturn, &parent, &children, &count) && children)
      s.stack.assign(children, children + count);
    if (children) XFree(children);
  }
  const std::vector<Window>& stack = s.stack;
  if (excluded != s.lastExcluded) {
    // Leaving a window out or letting it back in causes no X event, so the dirty region would not
    // show it.
    s.lastExcluded = excluded;
    s.full = true;
  }
  if (s.full) {
    s.full = false;
    s.dirty.clear();
    s.dirty.add(0, 0, s.width, s.height);
  }

  // Windows no longer at the top level are forgotten.
  if (s.windows.size() > stack.size()) {
    // Reached when more windows are tracked than listed. A stale entry that does not trigger this
    // is still not painted, because painting follows the stack.
    std::set<Window> present(stack.begin(), stack.end());
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      s.release(it->second, false);
      it = s.windows.erase(it);
    }
  }

  // From the top down: each window's share is what the opaque windows above
  // it leave visible, so every pixel is painted once (translucent windows
  // are blended over what lies below and hide nothing).
  struct Layer {
    State::Tracked* window;
    Window id;
    RegionHandle visible;
  };
  std::vector<Layer> layers;
  RegionHandle covered;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    // Skipped before it can add to covered, so what lies beneath is painted in its place. X ids
    // have at most 29 bits, so the cast loses nothing.
    if (excluded.contains(static_cast<std::uint32_t>(*it))) continue;
    State::Tracked* window = s.track(*it);
    if (!window || !window->viewable || !window->paintable) continue;
    // x and y are the border's outer corner, while the window's picture begins inside the border.
    const int left = window->x + window->border - s.x;
    const int top = window->y + window->border - s.y;
    if (left >= s.width || top >= s.height || left + window->width <= 0 || top + window->height <= 0)
      continue;
    RegionHandle area;
    // On a display at x 1920 and 1920 wide, a window at 1900 with border 2 and width 800 has left
    // -18; it is clipped to start at 0 with width min(782, 1920) - 0 = 782.
    const int clippedLeft = std::max(left, 0);
    const int clippedTop = std::max(top, 0);
    area.add(clippedLeft, clippedTop, std::min(left + window->width, s.width) - clippedLeft,
             std::min(top + window->height, s.height) - clippedTop);
    Layer layer{window, *it, RegionHandle()};
    // With an opaque window on columns 0 to 99 above one on 50 to 149, the lower one is left 100
    // to 149. If only 80 to 119 is dirty, the upper repaints 80 to 99 and the lower 100 to 119.
    XSubtractRegion(area.get(), covered.get(), layer.visible.get());
    XIntersectRegion(layer.visible.get(), s.dirty.get(), layer.visible.get());
    // Adds the full area, not just the dirty part, so lower windows are cut off even where this
    // one needs no paint.
    if (!window->translucent) XUnionRegion(covered.get(), area.get(), covered.get());
    if (!layer.visible.empty()) layers.push_back(std::move(layer));
  }

  RegionHandle whole;
  whole.add(0, 0, s.width, s.height);
  RegionHandle background;
  // Whatever no opaque window covers, which includes the ground beneath translucent and excluded
  // windows.
  XSubtractRegion(whole.get(), covered.get(), background.get());
  XIntersectRegion(background.get(), s.dirty.get(), background.get());
  // Its content is now divided among the layers and the background; what is added from here on
  // belongs to the next composition.
  s.dirty.clear();
  if (!background.empty()) s.paintBackground(background.get());

  // Layers were collected from the top, so the reverse runs bottom up. A translucent window thus
  // blends over freshly painted pixels, not over its own earlier blend.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    State::Tracked& window = *it->window;
    if (window.picture == None) {
      // The window's own picture with its children: a redirected window
      // keeps all of its content, also where other windows cover it.
      XRenderPictureAttributes attributes{};
      attributes.subwindow_mode = IncludeInferiors;
      window.picture = XRenderCreatePicture(s.display, it->id, window.format, CPSubwindowMode, &attributes);
    }
    // The request below covers the whole window, also where it reaches outside the picture; the
    // clip cuts it down to its share.
    XRenderSetPictureClipRegion(s.display, s.targetPicture, it->visible.get());
    XRenderComposite(s.display, window.translucent ? PictOpOver : PictOpSrc, window.picture, None,
                     s.targetPicture, 0, 0, 0, 0, window.x + window.border - s.x,
                     window.y + window.border - s.y, static_cast<unsigned>(window.width),
                     static_cast<unsigned>(window.height));
  }
  // Emptying the damage re-arms it: a bounding-box report comes again only when the box grows, so
  // a second drawing on the same spot would otherwise go unnoticed.
  for (auto& [id, window] : s.windows) {
    if (window.damage != None) XDamageSubtract(s.display, window.damage, None, None);
  }

  bool read = true;
  if (s.inPlace) {
    // Without this wait the caller could read the shared memory while the server is still drawing.
    XSync(s.display, False);
  } else {
    read = s.image->read(s.target, 0, 0);
  }
  // Both branches above waited for a reply, so errors from the painting requests have arrived by
  // now.
  if (X11Connection::takeLastError() != 0) {
    // Which window erred is not told: every window is looked up afresh, and
    // one that is gone is no longer found.
    s.forgetAll();
    s.dropBackground();
    s.restack = true;
    s.full = true;
  }
  return read;
}

// For what the caller draws into the image itself, such as the pointer: the next composition
// paints over it. Takes picture coordinates; an empty rectangle is ignored, and parts outside the
// picture drop out when the region is divided among the layers.
void X11WindowComposer::markDirty(int x, int y, int width, int height) {
  if (width > 0 && height > 0) state_->dirty.add(x, y, width, height);
}

// When true, what the caller draws into the image stays there until it is painted over; otherwise
// each read-back replaces the whole image.
bool X11WindowComposer::composesInPlace() const {
  return state_->inPlace;
}

}  // namespace kestrune
