#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/Expected.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/serving/NetworkListener.hpp"

namespace kestrune {

// Owns the one listener through which registered devices connect: starts a
// listener its owner builds, publishes the listener's life as a phase, hands
// connections on only while that listener is current and ready, and retires
// a stopped listener (its cancelled report, or 1 s at most) before a new one
// may bind the same port. Knows nothing of TLS, devices or ports. Main thread.
class TrustedListener : public std::enable_shared_from_this<TrustedListener> {
 public:
  enum class Phase { stopped, starting, waiting, ready, failed };

  using Factory = std::function<core::Expected<std::shared_ptr<NetworkListener>, std::string>()>;
  using ConnectionCallback = std::function<void(IncomingConnection)>;
  using Callback = std::function<void()>;

  static constexpr double retirementTimeoutSeconds = 1.0;

  static std::shared_ptr<TrustedListener> make(core::MainQueue& queue);
  ~TrustedListener();
  TrustedListener(const TrustedListener&) = delete;
  TrustedListener& operator=(const TrustedListener&) = delete;

  void start(Factory makeListener, ConnectionCallback onConnection, Callback onReady, Callback onWaiting,
             Callback onFailure);
  void stop(bool failed);

  Phase phase() const { return phase_; }
  const std::shared_ptr<NetworkListener>& current() const { return current_; }
  bool isRetiring() const { return retiring_ != nullptr; }
  bool hasPendingStart() const { return static_cast<bool>(pendingStart_); }

  // Told of every phase change (not of equal writes).
  std::function<void(Phase)> onPhaseChange;

 private:
  struct Attempt {
    Factory makeListener;
    ConnectionCallback onConnection;
    Callback onReady;
    Callback onWaiting;
    Callback onFailure;
  };

  explicit TrustedListener(core::MainQueue& queue) : queue_(queue) {}
  void setPhase(Phase phase);
  void attemptStart(const std::shared_ptr<Attempt>& attempt);
  void handleNewConnection(const std::shared_ptr<NetworkListener>& listener, const Attempt& attempt,
                           IncomingConnection connection);
  void handleStateChange(const std::shared_ptr<NetworkListener>& listener, const Attempt& attempt,
                         NetworkListener::State state);
  void finishRetiring(const std::shared_ptr<NetworkListener>& listener);

  core::MainQueue& queue_;
  Phase phase_ = Phase::stopped;
  std::shared_ptr<NetworkListener> current_;
  std::shared_ptr<NetworkListener> retiring_;
  std::shared_ptr<Attempt> pendingStart_;
  core::TimerHandle cancellationTimeout_;
};

}  // namespace kestrune
