#include "platform/x11/RandRDisplayBounds.hpp"

#include <X11/extensions/Xrandr.h>

#include <memory>

namespace kestrune {

namespace {

struct ResourcesFree {
  void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputFree {
  void operator()(XRROutputInfo* info) const { XRRFreeOutputInfo(info); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* info) const { XRRFreeCrtcInfo(info); }
};

}  // namespace

RandRDisplayBounds::RandRDisplayBounds(const std::string& displayName) : connection_(displayName) {
  if (!connection_.isOpen()) return;
  int eventBase = 0, errorBase = 0;
  randr_ = XRRQueryExtension(connection_.get(), &eventBase, &errorBase) == True;
}

std::vector<RandRDisplayBounds::Display> RandRDisplayBounds::displays() {
  std::vector<Display> out;
  if (!randr_) return out;
  ::Display* display = connection_.get();
  const std::unique_ptr<XRRScreenResources, ResourcesFree> resources(
      XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
  if (!resources) return out;
  for (int i = 0; i < resources->noutput; ++i) {
    const std::unique_ptr<XRROutputInfo, OutputFree> output(
        XRRGetOutputInfo(display, resources.get(), resources->outputs[i]));
    if (!output || output->connection != RR_Connected || output->crtc == None) continue;
    const std::unique_ptr<XRRCrtcInfo, CrtcFree> crtc(XRRGetCrtcInfo(display, resources.get(), output->crtc));
    if (!crtc || crtc->mode == None || crtc->width == 0 || crtc->height == 0) continue;
    out.push_back(
        Display{static_cast<std::uint32_t>(resources->outputs[i]),
                std::string(output->name, static_cast<std::size_t>(output->nameLen)),
                DisplayBounds{static_cast<double>(crtc->x), static_cast<double>(crtc->y),
                              static_cast<double>(crtc->width), static_cast<double>(crtc->height)}});
  }
  return out;
}

std::optional<DisplayBounds> RandRDisplayBounds::bounds(std::uint32_t displayID) {
  for (const auto& display : displays()) {
    if (display.id == displayID) return display.bounds;
  }
  return std::nullopt;
}

}  // namespace kestrune
