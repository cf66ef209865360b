#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputSourceSelecting.hpp"

namespace kestrune::test {

// Input sources set by the test. Selecting an enabled source makes it current
// and, while someone observes, reports the change as the desktop would.
class FakeInputSourceSelecting final : public InputSourceSelecting {
 public:
  std::optional<std::string> currentID;
  std::optional<std::vector<KeyboardInputSource>> sources = std::vector<KeyboardInputSource>{};
  bool ignoresSelection = false;
  std::vector<std::string> selected;
  std::function<void()> handler;
  int registrations = 0;

  std::optional<std::string> currentSourceID() override { return currentID; }
  std::optional<std::vector<KeyboardInputSource>> enabledSources() override { return sources; }
  void select(const std::string& id) override {
    selected.push_back(id);
    if (ignoresSelection) return;
    currentID = id;
    if (handler) handler();
  }
  void observeSelection(std::function<void()> newHandler) override {
    if (newHandler) ++registrations;
    handler = std::move(newHandler);
  }
};

}  // namespace kestrune::test
