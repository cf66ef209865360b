#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/runtime/MainQueue.hpp"
#include "platform/NetworkPathChecking.hpp"

namespace kestrune {

// What the support sheet shows while it is on screen: a network check first,
// then the page (loading until it finishes, at most loadTimeoutSeconds), or
// the offline notice with its retry. One per shown sheet. Main thread.
class SupportContactViewModel final : public std::enable_shared_from_this<SupportContactViewModel> {
 public:
  enum class LoadState { checkingNetwork, loading, ready, networkOffline };

  static constexpr double defaultLoadTimeoutSeconds = 10.0;

  static std::shared_ptr<SupportContactViewModel> make(core::MainQueue& queue,
                                                       std::shared_ptr<NetworkPathChecking> network,
                                                       double loadTimeoutSeconds = defaultLoadTimeoutSeconds);
  SupportContactViewModel(const SupportContactViewModel&) = delete;
  SupportContactViewModel& operator=(const SupportContactViewModel&) = delete;

  LoadState state() const { return state_; }
  // Changes each time a network check succeeds: the page is loaded once per token.
  std::uint64_t reloadToken() const { return reloadToken_; }
  // Runs after state or reloadToken changed.
  std::function<void()> onChange;

  // Begins a check: when the sheet comes on screen and on retry.
  void startNetworkCheck();
  // Forgets the check in progress and the pending time-out: the sheet left the screen.
  void cancelPendingWork();
  // The page finished loading.
  void markFinished();
  // The page cannot be shown.
  void markNetworkFailure();

 private:
  SupportContactViewModel(core::MainQueue& queue, std::shared_ptr<NetworkPathChecking> network,
                          double loadTimeoutSeconds);

  void finishCheck(bool satisfied);
  void scheduleLoadTimeout();
  void setState(LoadState state);

  core::MainQueue& queue_;
  std::shared_ptr<NetworkPathChecking> network_;
  double loadTimeoutSeconds_;
  LoadState state_ = LoadState::checkingNetwork;
  std::uint64_t reloadToken_ = 1;
  // A check's result counts only while its generation is current.
  std::uint64_t checkGeneration_ = 0;
  bool checkPending_ = false;
  core::TimerHandle timeout_;
};

}  // namespace kestrune
