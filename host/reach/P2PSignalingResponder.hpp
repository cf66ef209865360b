#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/signaling/OfferReplayGuard.hpp"
#include "core/signaling/SignalingClient.hpp"
#include "core/signaling/SignalingRetryBackoff.hpp"
#include "core/stun/STUNServer.hpp"
#include "host/reach/P2PChannelMaking.hpp"
#include "host/reach/P2POfferSocket.hpp"
#include "host/reach/P2PSignalingResponding.hpp"
#include "host/reach/SignalingListening.hpp"

namespace kestrune {

// The host's side of meeting a registered device outside the local network:
// one listening loop per device in that device's signaling room. An offer is
// answered with a fresh UDP socket's candidates (STUN, router mapping, LAN)
// and a nonce; once the exchange is over the socket becomes a host-role UDP
// channel handed to the model. Lives on the main queue; every decision is made
// there, the relay connections report from their own threads.
class P2PSignalingResponder final : public P2PSignalingResponding,
                                    public std::enable_shared_from_this<P2PSignalingResponder> {
 public:
  static constexpr const char* invalidURLText = "시그널링 주소가 유효하지 않습니다.";
  static constexpr std::size_t maxDevices = 8;
  static constexpr std::size_t deviceSecretBytes = 32;
  static constexpr double defaultListenTimeout = 1500;
  static constexpr double pingInterval = 45;
  static constexpr double stunTimeoutPerServer = 1.5;
  static constexpr double channelConnectionTimeout = 10.0;
  static constexpr double channelVideoStaleTimeout = 0.15;

  struct Roles {
    SignalingListenerMaker makeListener;
    P2POfferSocketOpener openSocket;
    // Unset: offers are answered, but no channel is ever handed over.
    P2PChannelMaker makeChannel;
    // Seconds since 1970: the answer's stamp and the offer's age.
    std::function<double()> wallClock = &core::SignalingClient::systemWallClock;
    // Bytes from the OS generator; nothing when it fails.
    std::function<std::optional<core::Bytes>(std::size_t)> randomBytes;
  };

  static std::shared_ptr<P2PSignalingResponder> make(core::MainQueue& queue, Roles roles);
  ~P2PSignalingResponder() override;

  std::vector<core::STUNServer> stunServers;
  double listenTimeout = defaultListenTimeout;
  bool allowLoopbackInsecure = false;
  bool loopbackOnly = false;

  void start(const core::Uuid& hostID, const std::vector<core::TrustedDevice>& devices,
             const std::string& signalingURL, SignalingCandidateProvider candidates) override;
  void stop(bool notify) override;

 private:
  struct Handoff;
  struct Loop;

  P2PSignalingResponder(core::MainQueue& queue, Roles roles);

  void beginCycle(const core::Uuid& deviceID);
  void scheduleCycle(const core::Uuid& deviceID, core::MainQueue::Duration delay);
  Loop* currentLoop(std::uint64_t generation, const core::Uuid& deviceID, std::uint64_t cycle);
  void answerOffer(std::uint64_t generation, const core::Uuid& deviceID, std::uint64_t cycle,
                   core::SignalingPayload offer, core::SignalingClient::Reply reply);
  void finishAnswer(std::uint64_t generation, const core::Uuid& deviceID, std::uint64_t cycle,
                    std::uint64_t answer, core::STUNDiscoveryResult discovery);
  void cycleEnded(std::uint64_t generation, const core::Uuid& deviceID, std::uint64_t cycle,
                  core::SignalingClient::Result result);
  void handOver(Loop& loop, Handoff handoff, const core::SignalingPayload& offer);
  std::vector<core::SignalingCandidate> answerCandidates(
      const std::optional<core::ConnectionEndpoint>& reflexive, std::uint16_t localPort) const;
  void report(const P2PSignalingState& state);

  core::MainQueue& queue_;
  Roles roles_;
  std::shared_ptr<core::OfferReplayGuard> replayGuard_ = std::make_shared<core::OfferReplayGuard>();
  std::uint64_t generation_ = 0;
  std::uint64_t nextAnswer_ = 0;
  core::Uuid hostID_;
  std::string signalingURL_;
  SignalingCandidateProvider candidates_;
  std::map<core::Uuid, std::unique_ptr<Loop>> loops_;
};

}  // namespace kestrune
