#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

// A headless GNOME compositor for a test: a private session bus, PipeWire
// and WirePlumber, and mutter with one virtual monitor, in a throw-away
// runtime directory. This process reaches PipeWire through the same
// directory (PIPEWIRE_RUNTIME_DIR is set for it). Everything is stopped and
// removed when dropped.
class HeadlessMutter {
 public:
  HeadlessMutter(int width, int height);
  ~HeadlessMutter();
  HeadlessMutter(const HeadlessMutter&) = delete;
  HeadlessMutter& operator=(const HeadlessMutter&) = delete;

  bool isRunning() const { return failure_.empty(); }
  // Why it is not running, for a skip or failure message.
  const std::string& failure() const { return failure_; }
  const std::string& busAddress() const { return busAddress_; }
  // The environment a Wayland client of this compositor needs.
  std::vector<std::string> clientEnvironment() const;
  // Starts a Wayland client of this compositor; stopped with the compositor.
  ChildProcess& startClient(const std::vector<std::string>& argv);
  // A shell command run to its end as a client of this compositor (5 s at
  // most); its standard output.
  std::string runClient(const std::string& command) const;
  // Turns the virtual monitor (0 upright, 1 a quarter turn), for now only:
  // nothing is written to the compositor's monitors.xml. The call's output,
  // "()\n" when the compositor took it.
  std::string applyTransform(int transform) const;
  // Whether the compositor process is still running.
  bool compositorAlive();
  // Ends the compositor, as a crash or a logout would.
  void stopCompositor();
  // Stops the compositor's process where it is (SIGSTOP), as a compositor
  // too busy to run its main loop: nothing it is asked is answered until it
  // is thawed (SIGCONT). Thawed as it is dropped.
  void freezeCompositor();
  void thawCompositor();

 private:
  std::string directory_;
  std::string runtime_;
  std::string busAddress_;
  std::string waylandDisplay_;
  std::string failure_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> wireplumber_;
  std::unique_ptr<ChildProcess> mutter_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

}  // namespace kestrune::test
