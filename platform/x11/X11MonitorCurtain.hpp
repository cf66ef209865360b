#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "platform/CaptureDisplay.hpp"

namespace kestrune {

// The privacy curtain on X11: one black override-redirect window per covered
// RandR monitor, with the two-line notice, input-transparent (an empty input
// shape, so clicks reach the window beneath) and never focused. While it is up
// a thread of its own, on a connection of its own, draws the notice and
// watches XInput2 raw events on the root window for Esc or a button press by
// the person at the computer, and RandR for layout changes. It also watches
// the root's children and puts the curtain back above any window mapped,
// raised or restacked over it (a notification, a new window), at a bounded
// rate. The windows belong to that connection: if the process dies the
// server removes them, so a crash never leaves the monitors black; a lost
// connection is reported as a lifted curtain. Main thread. The host's curtain
// role is served by this class through the composition root.
class X11MonitorCurtain final {
 public:
  static constexpr const char* koreanNotice =
      "Kestrune 프라이버시 커튼 활성 · 해제하려면 Esc 키 또는 화면 클릭";
  static constexpr const char* englishNotice =
      "Privacy Curtain Active — Press Esc or click anywhere to dismiss";

  // ownDevices: the XTEST devices our input poster's events come from.
  X11MonitorCurtain(core::MainQueue& queue, std::string displayName, std::set<int> ownDevices);
  ~X11MonitorCurtain();
  X11MonitorCurtain(const X11MonitorCurtain&) = delete;
  X11MonitorCurtain& operator=(const X11MonitorCurtain&) = delete;

  // Called once when a curtain that is up is lifted by the person at the
  // computer or by a change of the screen layout; on the main queue.
  std::function<void()> onDismissedLocally;

  // Covers the display (every display when none matches); true when a curtain is up.
  bool activate(std::optional<std::uint32_t> displayID);
  void deactivate(bool notify);
  bool isActive() const { return curtain_ != nullptr; }
  // The X ids of the curtain's windows; empty when it is down.
  std::set<std::uint32_t> windowNumbers() const;

  // The displays a curtain for displayID covers: that one, or every one when
  // none is named or the name matches none.
  static std::vector<CaptureDisplay> coveredDisplays(const std::vector<CaptureDisplay>& displays,
                                                     std::optional<std::uint32_t> displayID);

 private:
  struct Curtain;

  void dismissedLocally();

  core::MainQueue& queue_;
  std::string displayName_;
  std::set<int> ownDevices_;
  std::unique_ptr<Curtain> curtain_;
};

}  // namespace kestrune
