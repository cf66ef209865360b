#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/Expected.hpp"
#include "platform/CaptureDisplay.hpp"
#include "platform/PlatformError.hpp"

namespace kestrune {

class MutterRemoteDesktopSession;

// One monitor as GNOME's display configuration reports it, in logical desktop
// pixels.
struct MutterMonitor {
  std::string connector;
  CaptureDisplay display;
};

// The GNOME compositor of this session as the capture streams and the input
// poster share it: its monitors, and the remote-desktop sessions the streams
// hold while they run, which is where input goes. Main thread only.
class MutterDesktop {
 public:
  // Empty address: the process's session bus.
  explicit MutterDesktop(std::string busAddress = {});

  const std::string& busAddress() const { return busAddress_; }
  // Whether the bus reaches a compositor offering screen casts and remote desktops.
  bool isAvailable() const;
  // Monitors with a current mode; ids are stable per connector name.
  core::Expected<std::vector<MutterMonitor>, PlatformError> monitors();

  // A running stream's session, where its monitor sits on the desktop, and
  // the size of the picture the stream fits that monitor into.
  void attach(std::shared_ptr<MutterRemoteDesktopSession> session, CaptureDisplay display, int pictureWidth,
              int pictureHeight);
  void detach(const MutterRemoteDesktopSession* session);
  struct Target {
    std::shared_ptr<MutterRemoteDesktopSession> session;
    CaptureDisplay display;
  };
  // The session of the monitor holding the point, else of any running stream.
  std::optional<Target> sessionAt(double x, double y);
  std::optional<Target> anySession();
  struct Picture {
    int width = 0;
    int height = 0;
  };
  // The picture of a running stream of the display; none without one.
  std::optional<Picture> pictureOf(std::uint32_t displayID);

  // Called when a running stream finds its monitor's size changed, so that
  // the capture is planned again.
  std::function<void()> onMonitorsChanged;

  // The stable id of a connector's display.
  static std::uint32_t displayID(const std::string& connector);

 private:
  struct Attached {
    std::weak_ptr<MutterRemoteDesktopSession> session;
    CaptureDisplay display;
    Picture picture;
  };
  std::string busAddress_;
  std::vector<Attached> attached_;
};

}  // namespace kestrune
