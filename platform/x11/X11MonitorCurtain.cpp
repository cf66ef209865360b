/*
 * Covers monitors with black windows and takes them down again when someone at the computer asks
 * for it. activate builds a Curtain on the calling thread: connection, event selections, windows,
 * wake descriptor, token, and last the thread in run, which from then on is the one using the
 * connection. run does not remove the windows itself: it posts a request to the main queue, where
 * dismissedLocally calls deactivate, and that destroys the Curtain. The Curtain destructor wakes
 * and joins the thread before it touches the connection again, so the two threads take turns on it
 * without a lock.
 */
#include "platform/x11/X11MonitorCurtain.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#if KESTRUNE_HAVE_PANGO
#include <pango/pangocairo.h>
#endif

#include "core/runtime/MainQueueGate.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/x11/CurtainDismissRule.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11DisplayList.hpp"

namespace kestrune {

namespace {

// One line of the notice. grey runs from 0 (black) to 1 (white) and is used for red, green and
// blue alike, so 0.36 is a dim grey on the black window.
struct NoticeLine {
  const char* text;
  double size;  // pixels
  bool medium;
  double grey;
};

// Pixels between the bottom of the first line and the top of the second.
constexpr double lineSpacing = 6;

// The curtain goes back on top at most this often: a client that raises
// itself on every raise of ours cannot make the two fight without pause.
constexpr std::chrono::milliseconds restackInterval{40};

// Draws the two lines centred in a black window.
void drawNotice(Display* x, Window window, int width, int height) {
  // Repaints the whole window from its stored size, so it needs nothing from an earlier drawing
  // and can answer any Expose.
  const int screen = DefaultScreen(x);
  cairo_surface_t* surface = cairo_xlib_surface_create(x, window, DefaultVisual(x, screen), width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  const NoticeLine lines[] = {{X11MonitorCurtain::koreanNotice, 15, true, 0.36},
                              {X11MonitorCurtain::englishNotice, 12, false, 0.25}};
#if KESTRUNE_HAVE_PANGO
  PangoLayout* layouts[2] = {};
  int widths[2] = {};
  int heights[2] = {};
  for (int i = 0; i < 2; ++i) {
    layouts[i] = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    // Pango counts in units of 1/PANGO_SCALE, so 15 pixels are passed as 15 * 1024 = 15360. The
    // absolute size keeps the text independent of the screen's DPI setting.
    pango_font_description_set_absolute_size(font, lines[i].size * PANGO_SCALE);
    pango_font_description_set_weight(font, lines[i].medium ? PANGO_WEIGHT_MEDIUM : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layouts[i], font);
    pango_font_description_free(font);
    pango_layout_set_text(layouts[i], lines[i].text, -1);
    pango_layout_get_pixel_size(layouts[i], &widths[i], &heights[i]);
  }
  // The two lines and their gap are centred as one block. With heights 20 and 16 in a window 1080
  // high, top is (1080 - 42) / 2 = 519, and the second line starts at 519 + 20 + 6 = 545. Both
  // layouts must be measured first, which is why drawing has a loop of its own.
  double top = (height - (heights[0] + lineSpacing + heights[1])) / 2.0;
  for (int i = 0; i < 2; ++i) {
    cairo_set_source_rgb(cr, lines[i].grey, lines[i].grey, lines[i].grey);
    cairo_move_to(cr, (width - widths[i]) / 2.0, top);
    pango_cairo_show_layout(cr, layouts[i]);
    top += heights[i] + lineSpacing;
    g_object_unref(layouts[i]);
  }
#else
  cairo_text_extents_t extents[2];
  cairo_font_extents_t fonts[2];
  for (int i = 0; i < 2; ++i) {
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL,
                           lines[i].medium ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, lines[i].size);
    cairo_text_extents(cr, lines[i].text, &extents[i]);
    cairo_font_extents(cr, &fonts[i]);
  }
  double top = (height - (fonts[0].height + lineSpacing + fonts[1].height)) / 2.0;
  for (int i = 0; i < 2; ++i) {
    // The font is state of the cairo context, and the measuring loop left the second line's font
    // in it, so each line selects its own again before it is drawn.
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL,
                           lines[i].medium ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, lines[i].size);
    cairo_set_source_rgb(cr, lines[i].grey, lines[i].grey, lines[i].grey);
    // cairo places text by its baseline, not its top edge, so the ascent is added to top.
    cairo_move_to(cr, (width - extents[i].x_advance) / 2.0, top + fonts[i].ascent);
    cairo_show_text(cr, lines[i].text);
    top += fonts[i].height + lineSpacing;
  }
#endif
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  // Xlib buffers requests, and the thread may go to sleep in poll right after this; the flush
  // sends the drawing out first.
  XFlush(x);
}

}  // namespace

// Everything one raised curtain owns. It is filled in before the thread starts and its window list
// and rule do not change afterwards, so the thread reads them without a lock. It also cleans up a
// curtain that activate gave up halfway, when there may be no thread or no wake descriptor yet.
struct X11MonitorCurtain::Curtain {
  struct Shown {
    Window window = 0;
    int width = 0;
    int height = 0;
  };

  std::unique_ptr<X11Connection> connection;
  std::vector<Shown> windows;
  // Alive as long as this curtain: a dismissal posted for it finds it gone
  // once it was lifted, so several quick clicks give one report.
  std::shared_ptr<X11MonitorCurtain*> token;
  CurtainDismissRule rule;
  int xiOpcode = 0;
  // Stays 0 without RandR. The types run compares against are then 0 and 1, which X reserves for
  // errors and replies, so no event matches.
  int randrEvent = 0;
  // An eventfd that becomes readable when the thread should end; -1 until it is created.
  int wake = -1;
  std::thread thread;

  // The order matters: the thread must have ended before the descriptor it polls is closed and
  // before this thread uses its connection. The windows are destroyed by request only while the
  // connection still works.
  ~Curtain() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) close(wake);
    if (connection && !connection->lost()) {
      Display* x = connection->get();
      for (const auto& shown : windows) XDestroyWindow(x, shown.window);
      XSync(x, False);
    }
    if (connection) connection->abandonIfLost();
  }

  bool isOurs(Window window) const {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const Shown& shown) { return shown.window == window; });
  }

  // Another top-level window that shows, moves in the stack or changes its
  // place may now lie above a curtain window.
  bool mayCover(const XEvent& event) const {
    // Our own windows are left out because restack itself causes ConfigureNotify events for them;
    // counting those would make each raise ask for the next one.
    switch (event.type) {
      case MapNotify:
        return !isOurs(event.xmap.window);
      case ConfigureNotify:
        return !isOurs(event.xconfigure.window);
      case CirculateNotify:
        return !isOurs(event.xcirculate.window);
      case ReparentNotify:
        return !isOurs(event.xreparent.window);
      default:
        return false;
    }
  }

  void restack(Display* x) {
    for (const auto& shown : windows) XRaiseWindow(x, shown.window);
    // run goes straight from here to poll, so unflushed raises could sit in Xlib's buffer while it
    // sleeps.
    XFlush(x);
  }

  // Posts through the gate: the queue may go while the curtain is still up.
  void run(const std::shared_ptr<core::MainQueueGate>& gate) {
    using Clock = std::chrono::steady_clock;
    Display* x = connection->get();
    // The posted task holds just a weak reference, so a pending request neither keeps the token
    // alive nor reaches an owner whose curtain has been replaced in the meantime.
    const std::weak_ptr<X11MonitorCurtain*> weak = token;
    auto lift = [&gate, weak] {
      gate->post([weak] {
        if (auto owner = weak.lock()) (*owner)->dismissedLocally();
      });
    };
    bool lifted = false;
    bool restackDue = false;
    // Set one interval back so that the first restack need not wait.
    auto lastRestack = Clock::now() - restackInterval;
    while (true) {
      // Xlib may already have read events into its own queue, for example during the XSync in
      // activate. poll sees only the socket, so the queue has to be emptied before sleeping.
      while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        // Exposes come in series with count falling to 0. Drawing at the last one paints the
        // window once instead of once per exposed rectangle.
        if (event.type == Expose && event.xexpose.count == 0) {
          for (const auto& shown : windows) {
            if (shown.window == event.xexpose.window) drawNotice(x, shown.window, shown.width, shown.height);
          }
        } else if (mayCover(event)) {
          // Only marked here, so a burst of events leads to one restack after the queue is empty.
          restackDue = true;
        } else if (event.type == randrEvent + RRScreenChangeNotify || event.type == randrEvent + RRNotify) {
          // The windows were sized for the old layout, so the curtain is lifted instead of being
          // fitted to the new one.
          lifted = true;
        } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode &&
                   XGetEventData(x, &event.xcookie)) {
          const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
          using Kind = CurtainDismissRule::Kind;
          std::optional<Kind> kind;
          switch (event.xcookie.evtype) {
            case XI_RawKeyPress:
              kind = Kind::keyPress;
              break;
            case XI_RawButtonPress:
              kind = Kind::buttonPress;
              break;
            default:
              break;
          }
          if (kind && rule.dismisses(*kind, raw->detail, raw->sourceid)) lifted = true;
          XFreeEventData(x, &event.xcookie);
        }
      }
      // Without its connection the curtain is gone from the screens: that is
      // reported like any other lifting, so the device is told.
      if (connection->lost()) lifted = true;
      // Several presses in one batch end in a single post. The thread keeps serving the windows
      // afterwards, until the main thread takes the curtain down and wakes it.
      if (lifted) {
        lift();
        lifted = false;
      }
      if (connection->lost()) return;
      int timeout = -1;
      if (restackDue) {
        // If the last restack was 15 ms ago, 25 ms remain and poll gets that as its timeout.
        // Rounding up turns a remainder of 0.4 ms into 1, where 0 would make the loop spin.
        const auto wait = lastRestack + restackInterval - Clock::now();
        if (wait <= Clock::duration::zero()) {
          restack(x);
          lastRestack = Clock::now();
          restackDue = false;
        } else {
          timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        }
      }
      pollfd fds[2] = {{ConnectionNumber(x), POLLIN, 0}, {wake, POLLIN, 0}};
      // An interrupted poll starts the loop again; restackDue is kept, so a pending restack is not
      // lost.
      if (poll(fds, 2, timeout) < 0) continue;
      // Tested before the connection's state: a curtain being taken down on purpose ends without
      // reporting a dismissal.
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        lift();
        return;
      }
    }
  }
};

X11MonitorCurtain::X11MonitorCurtain(core::MainQueue& queue, std::string displayName,
                                     std::set<int> ownDevices)
    : queue_(queue), displayName_(std::move(displayName)), ownDevices_(std::move(ownDevices)) {}

X11MonitorCurtain::~X11MonitorCurtain() {
  // Silent, so the owner's callback does not run while this object is being destroyed.
  deactivate(false);
}

std::vector<CaptureDisplay> X11MonitorCurtain::coveredDisplays(const std::vector<CaptureDisplay>& displays,
                                                               std::optional<std::uint32_t> displayID) {
  // With displays 1 and 2, asking for 2 gives just that one, while asking for 7 gives both. An
  // empty list stays empty, and activate then fails.
  if (displayID) {
    std::vector<CaptureDisplay> chosen;
    for (const auto& display : displays) {
      if (display.id == *displayID) chosen.push_back(display);
    }
    if (!chosen.empty()) return chosen;
  }
  return displays;
}

// The new curtain stays in a local variable until everything has worked, so each early return
// destroys whatever was built. As the old curtain goes first, a failure leaves none up.
bool X11MonitorCurtain::activate(std::optional<std::uint32_t> displayID) {
  deactivate(false);
  auto curtain = std::make_unique<Curtain>();
  curtain->connection = X11Connection::open(displayName_);
  if (!curtain->connection) return false;
  Display* x = curtain->connection->get();
  auto displays = readX11Displays(*curtain->connection);
  if (!displays) return false;
  const auto covered = coveredDisplays(*displays, displayID);
  if (covered.empty()) return false;
  const Window root = DefaultRootWindow(x);

  // Watch the whole desktop before the windows show, so no early click is missed.
  int event = 0, error = 0;
  if (XQueryExtension(x, "XInputExtension", &curtain->xiOpcode, &event, &error)) {
    int major = 2, minor = 2;
    if (XIQueryVersion(x, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawButtonPress);
      // Listening on the master devices covers all attached devices; the event's sourceid still
      // names the one the press came from, which the rule needs.
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(x, root, &mask, 1);
    }
  }
  // Every other top-level window's mapping and stacking, to stay above them all.
  XSelectInput(x, root, SubstructureNotifyMask);
  if (XRRQueryExtension(x, &curtain->randrEvent, &error)) {
    // Screen changes arrive as RRScreenChangeNotify, CRTC and output changes as RRNotify, hence
    // the two types tested in run.
    XRRSelectInput(x, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  // Raw events carry key codes, not keysyms, so Esc is translated once here.
  curtain->rule.escapeKeyCode = XKeysymToKeycode(x, XK_Escape);
  curtain->rule.ownDevices = ownDevices_;

  for (const auto& display : covered) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // The server fills the window with this colour by itself, so it is black even before the
    // thread draws the notice.
    attributes.background_pixel = BlackPixel(x, DefaultScreen(x));
    attributes.border_pixel = 0;
    attributes.event_mask = ExposureMask;
    const Window window =
        XCreateWindow(x, root, static_cast<int>(display.x), static_cast<int>(display.y),
                      static_cast<unsigned>(display.width), static_cast<unsigned>(display.height), 0,
                      CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    // No input region: every click goes to what lies beneath.
    XShapeCombineRectangles(x, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(x, window, &hints);
    XStoreName(x, window, "Kestrune privacy curtain");
    XMapRaised(x, window);
    curtain->windows.push_back({window, static_cast<int>(display.width), static_cast<int>(display.height)});
  }
  // An older error is dropped first; the round trip then makes the server answer for the requests
  // above, so a window that could not be created shows up here.
  X11Connection::takeLastError();
  XSync(x, False);
  if (X11Connection::takeLastError() != 0 || curtain->connection->lost()) return false;

  curtain->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (curtain->wake < 0) return false;
  // Must exist before the thread starts, since run takes its weak reference from it at once.
  curtain->token = std::make_shared<X11MonitorCurtain*>(this);
  // The raw pointer stays valid when the unique_ptr moves into curtain_, because the Curtain
  // itself does not move, and its destructor joins the thread before the memory goes.
  auto thread = core::ThreadStarter().start([raw = curtain.get(), gate = queue_.gate()] { raw->run(gate); });
  // Without its thread the curtain could not answer a local Esc: it is not raised.
  if (!thread) return false;
  curtain->thread = std::move(*thread);
  curtain_ = std::move(curtain);
  return true;
}

void X11MonitorCurtain::deactivate(bool notify) {
  // curtain_ is emptied before anything else, so a second call finds nothing to do. The windows
  // are gone by the time the callback runs, which may therefore raise a new curtain.
  auto curtain = std::exchange(curtain_, nullptr);
  const bool wasActive = curtain != nullptr;
  curtain.reset();
  if (notify && wasActive && onDismissedLocally) onDismissedLocally();
}

void X11MonitorCurtain::dismissedLocally() {
  if (curtain_) deactivate(true);
}

std::set<std::uint32_t> X11MonitorCurtain::windowNumbers() const {
  std::set<std::uint32_t> numbers;
  if (!curtain_) return numbers;
  for (const auto& shown : curtain_->windows) {
    // X resource ids fit in 29 bits, so narrowing to 32 loses nothing.
    if (shown.window > 0) numbers.insert(static_cast<std::uint32_t>(shown.window));
  }
  return numbers;
}

}  // namespace kestrune
