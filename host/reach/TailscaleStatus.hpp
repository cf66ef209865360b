#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/ThisComputerWords.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/reach/TailscaleControlling.hpp"
#include "host/reach/TailscaleState.hpp"
#include "platform/TailscaleCommandRunning.hpp"

namespace kestrune {

// The texts the Tailscale flows leave in `actionMessage`.
namespace TailscaleTexts {
inline constexpr const char* connecting = "Tailscale을 열고 현재 연결을 확인하고 있습니다.";
inline constexpr const char* notOpened =
    core::thisComputerText<"Tailscale 앱을 {installer}으로 설치하고 로그인한 뒤 다시 시도하세요.">;
inline constexpr const char* checkApp =
    "Tailscale 앱에서 설치·로그인·연결 상태를 확인한 뒤 다시 시도하세요. 저장된 주소는 유지됩니다.";
inline constexpr const char* upFailed =
    "Tailscale 연결을 켜지 못했습니다. 앱에서 연결 상태를 확인하고 다시 시도하세요.";
inline constexpr const char* notReadyInTime =
    "Tailscale 연결 준비 시간이 초과되었습니다. 앱에서 상태를 확인하고 다시 시도하세요.";
inline constexpr const char* connected = core::thisComputerText<
    "{thisComputer}의 수신 포트가 준비되었습니다. 외부 연결은 미확인입니다. 다른 네트워크에서 iPhone 또는 "
    "iPad의 VPN을 켜고 접속해 보세요.">;
inline constexpr const char* noAddress =
    "현재 사용할 수 있는 주소가 없습니다. 저장된 집 밖 주소는 유지됩니다.";
inline constexpr const char* applyFailed = "주소 처리에 실패했습니다. 기존 저장 주소와 QR은 유지됩니다.";
}  // namespace TailscaleTexts

// The observable state of the Tailscale path, read through the command-line
// tool: at most one command job at a time, shared by everyone who waits for
// it, and two owner-started flows (connect and apply, apply the current
// address). Stale results are dropped by revision counters. Main thread.
class TailscaleStatus final : public TailscaleControlling,
                              public std::enable_shared_from_this<TailscaleStatus> {
 public:
  // Makes the client ready to be asked (the other desktop opens an app here);
  // answers once whether it could.
  using Launching = std::function<void(std::function<void(bool)> launched)>;
  using StateHandler = std::function<void(std::optional<TailscaleState>)>;

  // Without `launch`, launching means the tool is installed where it may be run.
  static std::shared_ptr<TailscaleStatus> make(core::MainQueue& queue,
                                               std::shared_ptr<TailscaleCommandRunning> runner,
                                               Launching launch = {});
  ~TailscaleStatus() override;
  TailscaleStatus(const TailscaleStatus&) = delete;
  TailscaleStatus& operator=(const TailscaleStatus&) = delete;

  const TailscaleState& state() const { return state_; }
  std::optional<std::chrono::system_clock::time_point> checkedAt() const { return checkedAt_; }
  bool isChecking() const { return isChecking_; }
  bool isPerformingAction() const override { return isPerformingAction_; }
  std::optional<std::string> actionMessage() const override { return actionMessage_; }
  void setActionMessage(std::optional<std::string> message) override;

  // Ends its observer's subscription when destroyed; outliving the model is fine.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<TailscaleStatus> status, std::uint64_t token)
        : status_(std::move(status)), token_(token) {}
    Subscription(Subscription&& other) noexcept
        : status_(std::move(other.status_)), token_(std::exchange(other.token_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::weak_ptr<TailscaleStatus> status_;
    std::uint64_t token_ = 0;
  };
  // `observer` runs after any observed field changed, until the token goes.
  [[nodiscard]] Subscription subscribe(std::function<void()> observer);
  // How long the connect flow gives Tailscale to become ready, in seconds.
  double statusWait = 10.0;

  // Reads the state once, or joins the check already running; `done` gets the
  // new state, or nothing when the result was dropped.
  void refresh(StateHandler done = {});
  void cancel() override;
  void connectAndApplyAddress(AddressApplying apply, std::function<void()> finished) override;
  // Reads the state once and hands a ready address to `apply`, which answers at once.
  void applyCurrentAddress(std::function<bool(const std::string&)> apply,
                           std::function<void()> finished = {});

 private:
  struct Job {
    std::uint64_t id = 0;
    std::shared_ptr<TailscaleCancellationSignal> cancellation;
    std::vector<std::function<void(const TailscaleCommandResult&)>> waiters;
  };
  struct ConnectFlow;

  TailscaleStatus(core::MainQueue& queue, std::shared_ptr<TailscaleCommandRunning> runner, Launching launch);

  void startJob(TailscaleCommand command);
  void finishJob(std::uint64_t id, const TailscaleCommandResult& result);
  void runUp(std::function<void(TailscaleCommandResult)> done);
  void continueConnect(const std::shared_ptr<ConnectFlow>& flow, std::optional<TailscaleState> state);
  void endFlow(const std::function<void()>& finished);
  void setState(TailscaleState state);
  void setCheckedAt(std::chrono::system_clock::time_point time);
  void setChecking(bool checking);
  void setPerforming(bool performing);
  void changed();

  core::MainQueue& queue_;
  std::shared_ptr<TailscaleCommandRunning> runner_;
  Launching launch_;
  TailscaleState state_ = TailscaleState::of(TailscaleState::Kind::starting);
  std::optional<std::chrono::system_clock::time_point> checkedAt_;
  bool isChecking_ = false;
  bool isPerformingAction_ = false;
  std::optional<std::string> actionMessage_;
  std::uint64_t actionRevision_ = 0;
  std::uint64_t revision_ = 0;
  std::optional<Job> job_;
  std::map<std::uint64_t, std::function<void()>> observers_;
  std::uint64_t nextObserverToken_ = 1;
};

}  // namespace kestrune
