#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "platform/InputSourceSelecting.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

// The keyboard layout groups of XKB as input sources, for desktops without an
// input method. A source's identifier is its layout with the variant in
// brackets ("us", "kr(kr104)"), as the layout rules name it; selecting one
// locks that group. Group changes are watched on a connection of their own by
// a thread that only forwards them to the main queue.
class XkbGroupInputSources final : public InputSourceSelecting {
 public:
  XkbGroupInputSources(core::MainQueue& mainQueue, const std::string& displayName = {});
  ~XkbGroupInputSources() override;
  XkbGroupInputSources(const XkbGroupInputSources&) = delete;
  XkbGroupInputSources& operator=(const XkbGroupInputSources&) = delete;

  bool isAvailable() const { return xkb_; }
  std::optional<std::string> currentSourceID() override;
  std::optional<std::vector<KeyboardInputSource>> enabledSources() override;
  void select(const std::string& id) override;
  void observeSelection(std::function<void()> handler) override;

 private:
  struct Handler {
    std::function<void()> call;
  };
  class Watcher;

  std::vector<std::string> groupIDs();

  core::MainQueue& mainQueue_;
  std::string displayName_;
  X11Connection connection_;
  bool xkb_ = false;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace kestrune
