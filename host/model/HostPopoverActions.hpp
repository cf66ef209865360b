#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "core/runtime/MainQueue.hpp"
#include "host/model/HostAppRouter.hpp"
#include "host/model/HostShutdown.hpp"

namespace kestrune {

class HostModel;

// The tray popover's controls.
enum class PopoverControl {
  servingSwitch,
  updateBanner,
  approvalBanner,
  endSession,
  localTile,
  externalTile,
  keepAwakeRow,
  controlTile,
  soundTile,
  curtainTile,
  permissionWarning,
  addDevice,
  openWindow,
  quit,
  support
};

// What each control of the tray popover does: a model operation, a setting
// flipped, or a trip to the main window (the router change first, then the
// window, the activation and the popover's dismissal, in that order), or the
// app's end. The popover itself only draws and forwards clicks here.
class HostPopoverActions {
 public:
  struct Hooks {
    std::function<void()> openMainWindow;  // opens the main window or brings it forward
    std::function<void()> activate;        // brings the app to the front
    std::function<void()> dismiss;         // closes the popover
    std::function<void()> terminate;       // ends the app
  };

  HostPopoverActions(HostModel& model, HostAppRouter& router, core::MainQueue& queue, Hooks hooks);
  HostPopoverActions(const HostPopoverActions&) = delete;
  HostPopoverActions& operator=(const HostPopoverActions&) = delete;

  // The router change a navigating control makes, or none for the others.
  static std::optional<std::function<void(HostAppRouter&)>> routerChange(PopoverControl control);
  // The control a QML name ("servingSwitch", …) stands for.
  static std::optional<PopoverControl> control(std::string_view name);
  static std::string_view name(PopoverControl control);

  // The add-device button works only while the host serves; the rest always.
  bool isEnabled(PopoverControl control) const;
  void perform(PopoverControl control);
  // Ends the application as HostShutdown does, then terminates. A second
  // quit while the first waits does nothing.
  void quit();
  bool isQuitting() const { return shutdown_.isRunning(); }

 private:
  void openMainWindow(const std::function<void(HostAppRouter&)>& change);

  HostModel& model_;
  HostAppRouter& router_;
  Hooks hooks_;
  HostShutdown shutdown_;
};

}  // namespace kestrune
