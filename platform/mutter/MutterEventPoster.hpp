#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/InputEventPosting.hpp"
#include "platform/x11/WheelClickAccumulator.hpp"

namespace kestrune {

class MutterDesktop;
class MutterRemoteDesktopSession;

// Posts input on a GNOME Wayland desktop through the remote-desktop session
// of the running capture stream whose monitor holds the pointer: absolute
// pointer motion per stream, Linux button and key codes. Keys go by code, not
// by keysym (the compositor resolves keysyms unreliably); modifier flags
// become modifier keys pressed before and released after the event. Without
// a running stream there is no session, and input is skipped. Main thread only.
class MutterEventPoster final : public InputEventPosting {
 public:
  explicit MutterEventPoster(std::shared_ptr<MutterDesktop> desktop);

  bool isPermitted() override;
  void postMouse(MouseEventType type, GlobalPoint at, std::uint64_t flags,
                 const std::optional<TabletFields>& tablet) override;
  void postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) override;
  void postKey(std::uint16_t keyCode, bool isDown, std::optional<std::uint64_t> flags) override;
  void postText(std::u16string_view text) override;
  std::optional<GlobalPoint> pointerLocation() override;

 private:
  std::vector<std::uint32_t> pressModifiers(MutterRemoteDesktopSession& session, std::uint64_t flags,
                                            std::uint64_t suppliedByKey);
  static void releaseModifiers(MutterRemoteDesktopSession& session,
                               const std::vector<std::uint32_t>& pressed);

  std::shared_ptr<MutterDesktop> desktop_;
  WheelClickAccumulator wheel_;
  std::optional<GlobalPoint> lastPointer_;
};

}  // namespace kestrune
