#pragma once

#include <sys/types.h>

#include <string>

namespace kestrune::test {

// The real Secret Service for a test, never the developer's own keyring: the
// parent re-runs the current test in `dbus-run-session` with a throw-away
// home, and the child starts gnome-keyring there.
namespace KeyringSession {

// True in the child that runs inside the private session bus.
bool inside();

// Parent side: runs the current test again inside a fresh session bus and
// fails when the child fails or overstays. A missing tool skips the test,
// except under CI, where it fails.
void runCurrentTest();

}  // namespace KeyringSession

// gnome-keyring's secret component in the foreground, its login keyring
// created and unlocked with a known password. Stopped when dropped.
class KeyringDaemon {
 public:
  KeyringDaemon();
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // The service owns its bus name and answers.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kestrune::test
