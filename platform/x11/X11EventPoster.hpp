#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "core/runtime/MainQueue.hpp"
#include "platform/InputEventPosting.hpp"
#include "platform/x11/WheelClickAccumulator.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// Posts input through the XTEST extension on a connection of its own. Events
// arrive from the server's XTEST devices, which is how the desktop tells them
// apart (X11OwnEventTest). Modifier flags become modifier keys pressed before
// and released after the event; text is typed on spare key codes that are
// given the characters' keysyms for a short while. Main thread only.
class X11EventPoster final : public InputEventPosting {
 public:
  // How long typed characters keep their key codes: a client reads the new
  // mapping only after it has seen the key event, so remapping at once would
  // type the wrong characters.
  static constexpr auto mappingHoldTime = std::chrono::milliseconds(100);

  X11EventPoster(core::MainQueue& mainQueue, const std::string& displayName = {});
  ~X11EventPoster() override;
  X11EventPoster(const X11EventPoster&) = delete;
  X11EventPoster& operator=(const X11EventPoster&) = delete;

  // Whether the display opened and offers XTEST; nothing is posted otherwise.
  bool isPermitted() override { return xtest_; }
  void postMouse(MouseEventType type, GlobalPoint at, std::uint64_t flags,
                 const std::optional<TabletFields>& tablet) override;
  void postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) override;
  void postKey(std::uint16_t keyCode, bool isDown, std::optional<std::uint64_t> flags) override;
  void postText(std::u16string_view text) override;
  std::optional<GlobalPoint> pointerLocation() override;
  // The XTEST devices everything posted here comes from (X11OwnEventTest).
  const std::set<int>& sourceDevices() const { return sourceDevices_; }

 private:
  struct TypedKey {
    KeyCode keyCode = 0;
    std::uint64_t lastUse = 0;
  };

  // Presses the modifier keys that flags ask for and that are not in effect;
  // returns the key codes to release afterwards (Caps Lock is tapped twice).
  std::vector<KeyCode> pressModifiers(std::uint64_t flags, std::uint64_t suppliedByKey);
  void releaseModifiers(const std::vector<KeyCode>& pressed);
  void clickButton(unsigned int button, std::int32_t count);
  std::optional<KeyCode> keyCodeForCharacter(KeySym keysym);
  std::vector<KeyCode> spareKeyCodes();
  void restoreTypedKeys();

  core::MainQueue& mainQueue_;
  X11Connection connection_;
  bool xtest_ = false;
  std::set<int> sourceDevices_;
  WheelClickAccumulator wheel_;
  std::map<KeySym, TypedKey> typedKeys_;
  std::uint64_t useCounter_ = 0;
  core::ScopedTimer restoreTimer_;
};

}  // namespace kestrune
