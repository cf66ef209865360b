#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace kestrune {

// The black privacy curtain over the desktop's monitors. Main thread.
class MonitorCurtainControlling {
 public:
  virtual ~MonitorCurtainControlling() = default;

  // The owner lifted the curtain at the computer itself.
  std::function<void()> onDismissedLocally;

  // Covers the display (every display when none matches); true when a curtain is up.
  virtual bool activate(std::optional<std::uint32_t> displayID) = 0;
  virtual void deactivate(bool notify) = 0;
  virtual bool isActive() const = 0;
  // Windows of the curtain now shown, to be left out of the capture.
  virtual std::set<std::uint32_t> windowNumbers() const = 0;
};

}  // namespace kestrune
