#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/Expected.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/presence/PresenceDeviceRegistration.hpp"
#include "core/presence/PresenceError.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/reach/HostPresencePublishing.hpp"
#include "host/reach/PresenceHostTransporting.hpp"

namespace kestrune::test {
struct HostPresencePublisherTestAccess;
}

namespace kestrune {

// Keeps the host's sealed presence record published in its relay room while
// the host serves: one connection, a fresh revision per record, registrations
// synced when they change, reconnects on a fixed back-off, a renewal after 12
// hours without a change, and a final offline record (bounded) when it stops.
// Lives entirely on the main queue; stale work is recognised by the run's
// generation and does nothing.
class HostPresencePublisher final : public HostPresencePublishing,
                                    public std::enable_shared_from_this<HostPresencePublisher> {
 public:
  struct SessionConfig {
    std::string baseURL;
    core::SecretBytes hostMasterSecret;
    core::Uuid hostID;
    friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
  };

  using ClientFactory =
      std::function<core::Expected<std::shared_ptr<PresenceHostTransporting>, core::PresenceError>(
          const std::string& baseURL, const core::Bytes& hostMasterSecret, const core::Uuid& hostID,
          bool allowLoopbackInsecure)>;
  using KeySource = std::function<core::Expected<core::Bytes, core::ConnectError>()>;
  // Seconds; the continuous clock keeps counting while the computer is suspended.
  using Clock = std::function<double()>;

  struct Clocks {
    Clock continuous;  // CLOCK_BOOTTIME in production
    Clock wall;        // seconds since 1970, for the record's updatedAt
  };

  static constexpr std::array<double, 6> backoffSchedule = {1, 2, 4, 8, 15, 30};
  static constexpr double stopPublishTimeout = 1.5;
  static constexpr double renewalInterval = 43'200;
  // How often the renewal looks at the continuous clock: the queue's own
  // timers stand still while the computer sleeps, so one 12-hour timer would
  // come late by every suspended hour.
  static constexpr double renewalCheckInterval = 60;
  static constexpr std::size_t maxDevices = 8;

  static constexpr const char* invalidURLText = "상태 동기화 서버 주소가 유효하지 않습니다.";
  static constexpr const char* invalidSecretText = "상태 동기화 키가 유효하지 않습니다.";
  static constexpr const char* keyFailureText = "상태 암호화 키를 생성하지 못했습니다.";

  static std::shared_ptr<HostPresencePublisher> make(core::MainQueue& queue, ClientFactory clientFactory,
                                                     Clocks clocks, KeySource keySource = {});
  ~HostPresencePublisher() override;

  void update(const std::string& baseURL, const core::Bytes& hostMasterSecret, const core::Uuid& hostID,
              const std::vector<core::TrustedDevice>& devices, const PresenceSnapshot& snapshot,
              bool force) override;
  void stop(const std::optional<PresenceSnapshot>& finalSnapshot) override;
  bool isSendingFinalRecord() const override { return !teardowns_.empty(); }
  void rotateKey(const std::string& baseURL, const core::Bytes& hostMasterSecret, const core::Uuid& hostID,
                 const std::vector<core::TrustedDevice>& devices, const PresenceSnapshot& snapshot,
                 bool retire) override;

  const HostPresenceState& state() const { return state_; }
  std::uint64_t currentRevision() const { return currentRevision_; }

  // A device is served when its secret is 32 bytes, first of its id, at most 8.
  static std::vector<core::TrustedDevice> eligibleDevices(const std::vector<core::TrustedDevice>& devices);

 private:
  friend struct test::HostPresencePublisherTestAccess;

  struct Record {
    std::vector<core::PresenceDeviceRegistration> registrations;
    std::string envelope;
    std::uint64_t revision = 0;
    bool hostOnline = false;
  };
  struct Teardown {
    std::shared_ptr<PresenceHostTransporting> client;
    core::TimerHandle deadline;
  };
  using Client = std::shared_ptr<PresenceHostTransporting>;

  HostPresencePublisher(core::MainQueue& queue, ClientFactory clientFactory, Clocks clocks,
                        KeySource keySource);

  bool isCurrent(std::uint64_t g) const { return isActive_ && generation_ == g; }
  void restart();
  void dropConnection();
  void setState(HostPresenceState state);
  std::optional<core::SecretBytes> drawPresenceKey();
  bool ensurePresenceKey();
  bool replacePresenceKey();
  std::uint64_t nextRevision();
  core::Expected<Record, core::PresenceError> buildRecord(const PresenceSnapshot& snapshot,
                                                          const std::string& roomID,
                                                          const std::vector<core::TrustedDevice>& devices);
  void scheduleWork(std::uint64_t g);
  void runPass(std::uint64_t g);
  void endLoop(std::uint64_t g);
  void sendFinished(std::uint64_t g, const Client& client, bool newConnection, const Record& record,
                    std::optional<core::PresenceError> failure);
  void afterSync(std::uint64_t g, const Client& client, const Record& record,
                 std::optional<core::PresenceError> failure);
  void handleDisconnect(std::uint64_t g);
  void scheduleReconnect(std::uint64_t g);
  void scheduleRenewalCheck(std::uint64_t g);
  void runTeardown(Client client, std::function<void(const Client&, std::function<void()> done)> operation);
  void finishTeardown(std::uint64_t id);
  void cancelTeardownTasks();
  // Runs on the main queue, only while this publisher exists.
  PresenceHostTransporting::Completion onMain(
      std::function<void(HostPresencePublisher&, std::optional<core::PresenceError>)> step);

  core::MainQueue& queue_;
  ClientFactory clientFactory_;
  Clocks clocks_;
  KeySource keySource_;

  HostPresenceState state_ = HostPresenceState::disabled();
  std::optional<core::SecretBytes> currentPresenceKey_;
  std::uint64_t currentRevision_ = 0;
  bool allowLoopbackInsecure_ = false;
  std::uint64_t generation_ = 1;
  bool isActive_ = false;
  std::optional<SessionConfig> activeConfig_;
  std::vector<core::TrustedDevice> activeDevices_;
  std::vector<core::PresenceDeviceRegistration> lastSyncedRegistrations_;
  std::optional<PresenceSnapshot> latestSnapshot_;
  Client activeClient_;
  bool pendingNeedsFlush_ = false;
  bool pendingForceSyncDevices_ = false;
  bool workRunning_ = false;
  core::TimerHandle reconnectTimer_;
  core::TimerHandle renewalTimer_;
  double renewalStartedAt_ = 0;
  std::map<std::uint64_t, Teardown> teardowns_;
  std::uint64_t nextTeardownID_ = 0;
  int reconnectAttempt_ = 0;
};

}  // namespace kestrune
