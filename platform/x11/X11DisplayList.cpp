/*
 * Builds the list of displays and the list of top-level windows by querying the X server over a
 * connection the caller owns. The display list is read from RandR monitors first, and when that
 * reading reports false the outputs are walked one by one instead. Both ways work from the same
 * screen resources, in which the mode of a CRTC is looked up to work out the refresh rate. A
 * missing RandR extension or missing resources end in an error, while a failed window query gives
 * an empty list.
 */
#include "platform/x11/X11DisplayList.hpp"

#include <memory>

#include <X11/extensions/Xrandr.h>

namespace kestrune {

namespace {

// The refresh rate is the pixel clock divided by the pixels of a whole frame, blanking included:
// 148500000 / (2200 * 1125) = 60 Hz. Double scan sends each line twice, so the line count doubles;
// interlace sends half the lines per field, so it halves. Zero totals give 0.0 instead of a
// division by zero, and a mode missing from the list gives nullopt.
std::optional<double> modeRefreshRate(const XRRScreenResources& resources, RRMode mode) {
  for (int i = 0; i < resources.nmode; ++i) {
    const XRRModeInfo& info = resources.modes[i];
    if (info.id != mode) continue;
    double vTotal = info.vTotal;
    if (info.modeFlags & RR_DoubleScan) vTotal *= 2;
    if (info.modeFlags & RR_Interlace) vTotal /= 2;
    if (info.hTotal == 0 || vTotal == 0) return 0.0;
    return static_cast<double>(info.dotClock) / (info.hTotal * vTotal);
  }
  return std::nullopt;
}

// RandR 1.5 monitors: what desktops treat as one screen, also when one output
// is split into several (xrandr --setmonitor). A monitor that names an output
// keeps that output's id, so an ordinary set-up lists the same ids as the
// output list would; one without an output is named by its name atom, which
// cannot meet an output id (those carry the server's resource bit).
bool readMonitors(X11Connection& connection, const XRRScreenResources& resources,
                  std::vector<CaptureDisplay>& displays) {
  Display* display = connection.get();
  int major = 0;
  int minor = 0;
  // Monitors exist from RandR 1.5 on, so 1.4 returns false and 1.5 or 2.0 goes on. False makes
  // readX11Displays walk the outputs.
  if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) return false;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!monitors) return false;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& monitor = monitors[i];
    CaptureDisplay entry;
    // Xlib holds ids and atoms in an unsigned long, but they are 32 bits wide in the protocol, so
    // the narrowing loses nothing.
    entry.id = static_cast<std::uint32_t>(monitor.noutput > 0 ? monitor.outputs[0] : monitor.name);
    entry.x = monitor.x;
    entry.y = monitor.y;
    entry.width = monitor.width;
    entry.height = monitor.height;
    entry.active = monitor.width > 0 && monitor.height > 0;
    // The rate comes from the first output, the same one that gives the id; a monitor without
    // outputs gets no rate here.
    if (monitor.noutput > 0) {
      std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> output(
          XRRGetOutputInfo(display, const_cast<XRRScreenResources*>(&resources), monitor.outputs[0]),
          XRRFreeOutputInfo);
      if (output && output->crtc != None) {
        std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(
            XRRGetCrtcInfo(display, const_cast<XRRScreenResources*>(&resources), output->crtc),
            XRRFreeCrtcInfo);
        if (crtc && crtc->mode != None) entry.refreshRate = modeRefreshRate(resources, crtc->mode);
      }
    }
    displays.push_back(entry);
  }
  XRRFreeMonitors(monitors);
  return !connection.lost();
}

}  // namespace

core::Expected<std::vector<CaptureDisplay>, PlatformError> readX11Displays(X11Connection& connection) {
  Display* display = connection.get();
  int eventBase = 0;
  int errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) {
    return core::Unexpected{PlatformError{"The X server has no RandR extension"}};
  }
  const Window root = DefaultRootWindow(display);
  // The Current variant returns what the server already knows and does not make it probe the
  // hardware again, which can be slow.
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(display, root), XRRFreeScreenResources);
  if (!resources || connection.lost())
    return core::Unexpected{PlatformError{"The X server did not list its outputs"}};

  std::vector<CaptureDisplay> displays;
  if (readMonitors(connection, *resources, displays)) return displays;
  for (int i = 0; i < resources->noutput; ++i) {
    std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> output(
        XRRGetOutputInfo(display, resources.get(), resources->outputs[i]), XRRFreeOutputInfo);
    // An output without a CRTC shows no picture and has no rectangle. Two outputs mirrored from
    // one CRTC each get an entry, with the same rectangle but different ids.
    if (!output || output->connection != RR_Connected || output->crtc == None) continue;
    std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(
        XRRGetCrtcInfo(display, resources.get(), output->crtc), XRRFreeCrtcInfo);
    if (!crtc) continue;
    CaptureDisplay entry;
    entry.id = static_cast<std::uint32_t>(resources->outputs[i]);
    entry.x = crtc->x;
    entry.y = crtc->y;
    entry.width = crtc->width;
    entry.height = crtc->height;
    entry.active = crtc->mode != None && crtc->width > 0 && crtc->height > 0;
    if (crtc->mode != None) entry.refreshRate = modeRefreshRate(*resources, crtc->mode);
    displays.push_back(entry);
  }
  return displays;
}

std::vector<std::uint32_t> readX11TopLevelWindows(X11Connection& connection) {
  Display* display = connection.get();
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<std::uint32_t> windows;
  if (XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count) && children) {
    // The ids are copied out before XFree releases the array that Xlib allocated.
    windows.assign(children, children + count);
  }
  if (children) XFree(children);
  return windows;
}

}  // namespace kestrune
