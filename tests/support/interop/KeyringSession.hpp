#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

namespace kestrune::test {

// The real Secret Service for a test, never the developer's own keyring: the
// parent re-runs the current test in `dbus-run-session` with a throw-away
// home, and the child starts gnome-keyring there.
namespace KeyringSession {

// True in the child that runs inside the private session bus.
bool inside();

// Parent side: runs the current test again inside a fresh session bus and
// fails when the child fails or overstays. A missing tool (the session's own,
// or one of `alsoNeeded`) skips the test, except under CI, where it fails.
void runCurrentTest(std::initializer_list<const char*> alsoNeeded = {});

}  // namespace KeyringSession

// gnome-keyring's secret component in the foreground. Unlocking, it creates
// (on its first start) and unlocks the login keyring with a known password;
// otherwise the keyring stays locked. Stopped when dropped.
class KeyringDaemon {
 public:
  explicit KeyringDaemon(bool unlock = true);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // The service owns its bus name and answers.
  bool ready() const { return ready_; }
  // Stops and continues the daemon: a service that no longer answers.
  void pause();
  void resume();
  // Ends it and waits until its bus name is gone.
  void stop();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kestrune::test
