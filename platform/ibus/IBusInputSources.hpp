#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "platform/InputSourceSelecting.hpp"

namespace kestrune {

// The engines of the IBus input method as input sources, over IBus's own
// message bus: the selected source is the global engine, selecting one sets
// it, and each GlobalEngineChanged signal (ours or another client's switch)
// reaches the main queue once. On a Korean desktop the Korean/English switch
// is a switch between the Hangul engine and an XKB engine, so the XKB groups
// alone would not see it.
class IBusInputSources final : public InputSourceSelecting {
 public:
  static constexpr const char* hangulEngine = "hangul";
  static constexpr std::chrono::milliseconds addressTimeBound{1000};

  // The address of the running daemon's bus as `ibus address` prints it;
  // none when no daemon runs for this session or the command is missing.
  static std::optional<std::string> busAddress();

  // Connects to the bus; check isConnected().
  IBusInputSources(core::MainQueue& mainQueue, const std::string& address);
  ~IBusInputSources() override;
  IBusInputSources(const IBusInputSources&) = delete;
  IBusInputSources& operator=(const IBusInputSources&) = delete;

  // Whether the bus answered.
  bool isConnected() const;
  // Whether the daemon knows an engine of that name.
  bool hasEngine(const std::string& name);

  std::optional<std::string> currentSourceID() override;
  // The engines the user preloaded, then the ones the switch looks for
  // (Hangul, English US) when installed, each once.
  std::optional<std::vector<KeyboardInputSource>> enabledSources() override;
  void select(const std::string& id) override;
  void observeSelection(std::function<void()> handler) override;

 private:
  struct Connection;
  struct Handler {
    std::function<void()> call;
  };
  class Watcher;

  core::MainQueue& mainQueue_;
  std::string address_;
  std::unique_ptr<Connection> connection_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace kestrune
