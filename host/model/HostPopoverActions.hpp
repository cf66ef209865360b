#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "core/runtime/MainQueue.hpp"
#include "host/model/HostAppRouter.hpp"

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

  // The longest a quit waits for the final offline presence record, and how
  // often it looks whether it went out.
  static constexpr double finalPresenceWait = 1.5;
  static constexpr double finalPresencePoll = 0.02;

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
  // Stops serving without remembering an explicit stop (the next launch
  // serves again), lets the final offline presence record go out (bounded),
  // then terminates. A second quit while the first waits does nothing.
  void quit();
  bool isQuitting() const { return quitting_; }

 private:
  void openMainWindow(const std::function<void(HostAppRouter&)>& change);
  void waitForFinalPresence(core::MainQueue::TimePoint deadline);

  HostModel& model_;
  HostAppRouter& router_;
  core::MainQueue& queue_;
  Hooks hooks_;
  bool quitting_ = false;
  core::ScopedTimer quitTimer_;
};

}  // namespace kestrune
