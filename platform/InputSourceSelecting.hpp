#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrune {

// One keyboard input source the user has enabled.
struct KeyboardInputSource {
  std::string id;
  // Whether the source types Latin letters on the letter keys.
  bool isASCIICapable = false;

  friend bool operator==(const KeyboardInputSource&, const KeyboardInputSource&) = default;
  // Readable test failures.
  friend std::ostream& operator<<(std::ostream& out, const KeyboardInputSource& source) {
    return out << source.id << (source.isASCIICapable ? " (Latin)" : "");
  }
};

// The desktop's keyboard input sources (an input method's engines or the
// keyboard layout groups): which one is selected, which are enabled, and a
// notification when the selection changes.
class InputSourceSelecting {
 public:
  virtual ~InputSourceSelecting() = default;

  // The selected source's identifier; none when it cannot be read.
  virtual std::optional<std::string> currentSourceID() = 0;
  // The enabled, selectable sources in the user's order; none when they cannot be listed.
  virtual std::optional<std::vector<KeyboardInputSource>> enabledSources() = 0;
  // Selects a source; the result shows only in the next read.
  virtual void select(const std::string& id) = 0;
  // The handler runs on the main queue after each change of the selection, until
  // stopped or replaced. An empty handler stops the notifications.
  virtual void observeSelection(std::function<void()> handler) = 0;
};

}  // namespace kestrune
