/*
 * Listens for RandR notifications on a thread and posts the handler to the main queue. The
 * constructor finishes its own X calls before the thread starts, so the connection is used by one
 * thread at a time. Posted jobs hold the handler weakly, which lets the destructor disarm those
 * still queued.
 */
#include "platform/x11/RandRScreenChanges.hpp"

#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/x11/X11DisplayList.hpp"

namespace kestrune {

RandRScreenChanges::RandRScreenChanges(core::MainQueue& queue, std::function<void()> handler,
                                       const std::string& displayName)
    : handler_(std::make_shared<std::function<void()>>(std::move(handler))),
      connection_(displayName),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  Display* display = connection_.get();
  int errorBase = 0;
  // Leaving here keeps thread_ unstarted, and that is what isWatching() reports.
  if (!display || wake_ < 0 || !XRRQueryExtension(display, &randrEvent_, &errorBase)) return;
  for (int screen = 0; screen < ScreenCount(display); ++screen) {
    XRRSelectInput(display, RootWindow(display, screen), RRScreenChangeNotifyMask);
  }
  // The selection reaches the server before the first count, so a later change is notified.
  XSync(display, False);
  countScreens();
  thread_ = std::thread([this, &queue, weak = std::weak_ptr(handler_)] { run(queue, weak); });
}

RandRScreenChanges::~RandRScreenChanges() {
  // Dropped before the join, so that jobs already queued find the handler gone.
  handler_.reset();
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Wakes the poll in run(), which has no time limit.
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
}

void RandRScreenChanges::run(core::MainQueue& queue, const std::weak_ptr<std::function<void()>>& handler) {
  Display* display = connection_.get();
  while (true) {
    bool changed = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // The server assigns the extension's first event number at run time, so the type is compared
      // with base plus offset.
      if (event.type == randrEvent_ + RRScreenChangeNotify) changed = true;
    }
    // One report for a burst: a layout change arrives as several notifications.
    if (changed) {
      countScreens();
      queue.post([handler] {
        // The locked pointer keeps the function alive while it runs, even if it destroys this
        // object.
        if (const auto current = handler.lock(); current && *current) (*current)();
      });
      // Counting read replies, and with them maybe further notifications
      // that poll would not show: they are taken first.
      continue;
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

void RandRScreenChanges::countScreens() {
  const auto displays = readX11Displays(connection_);
  // A failed read leaves the previous count standing.
  if (displays) screenCount_ = displays->size();
}

}  // namespace kestrune
