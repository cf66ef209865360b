#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/interop/ChildProcess.hpp"

struct _GDBusConnection;
struct _GDBusMethodInvocation;
struct _GMainContext;
struct _GMainLoop;
struct _GVariant;

namespace kestrune::test {

// GNOME's display configuration as a compositor busy drawing anew answers it:
// on a private bus of its own, GetCurrentState is answered with the real
// compositor's state at that moment, but once made busy, nothing is answered
// until the busy spell that the next question starts has passed; then every
// question that waited is answered at once, as the compositor's one main loop
// does when it is free again.
class BusyDisplayConfig {
 public:
  explicit BusyDisplayConfig(std::string compositorBus);
  ~BusyDisplayConfig();
  BusyDisplayConfig(const BusyDisplayConfig&) = delete;
  BusyDisplayConfig& operator=(const BusyDisplayConfig&) = delete;

  bool isServing() const { return serving_; }
  const std::string& busAddress() const { return busAddress_; }
  // The next question starts a busy spell this long.
  void busyFromTheNextQuestion(std::chrono::milliseconds spell) { spell_ = spell; }
  // Ends the busy spell now: what waited is answered.
  void endBusySpell();
  // Runs `step` on the stand-in's thread once, when the next answer has been
  // read from the compositor and before it is sent: what the compositor does
  // right after telling its state (stalling, say).
  void beforeNextAnswer(std::function<void()> step);
  int questions() const { return questions_; }
  // What the compositor sends when its monitors changed.
  void announceMonitorsChanged();

 private:
  void run();
  static void onCall(_GDBusConnection*, const char*, const char*, const char*, const char*, _GVariant*,
                     _GDBusMethodInvocation* invocation, void* data);
  void answerWaiting();
  // Takes the invocation: the real compositor's state as it is now.
  void answer(_GDBusMethodInvocation* invocation);

  std::string compositorBus_;
  std::string directory_;
  std::string busAddress_;
  std::unique_ptr<ChildProcess> daemon_;
  _GMainContext* context_ = nullptr;
  _GMainLoop* loop_ = nullptr;
  _GDBusConnection* compositor_ = nullptr;
  // Set before serving_, used from the test's thread while serving.
  _GDBusConnection* own_ = nullptr;
  std::thread thread_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::chrono::milliseconds> spell_{std::chrono::milliseconds(0)};
  std::atomic<int> questions_{0};
  std::mutex stepMutex_;
  std::function<void()> beforeAnswer_;
  // Only on the stand-in's thread.
  std::chrono::steady_clock::time_point busyUntil_;
  std::vector<_GDBusMethodInvocation*> waiting_;
};

}  // namespace kestrune::test
