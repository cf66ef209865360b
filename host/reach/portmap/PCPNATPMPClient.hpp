#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "host/reach/portmap/GatewayDatagramExchanging.hpp"
#include "host/reach/portmap/NATPortMappingRequest.hpp"

namespace kestrune {

// One TCP port mapping asked of the default gateway: PCP MAP (RFC 6887) first,
// NAT-PMP (RFC 6886) once the router answers that it speaks only version 0 or
// stays silent. Requests go out at 0, 0.25, 0.75 s… (doubling) within one
// 4 s round; a granted mapping is renewed at half its lifetime and removed
// from the router when the request is destroyed. Lives on the main thread.
class PCPNATPMPClient final : public NATPortMappingRequest {
 public:
  using GatewayProvider = std::function<std::optional<std::string>()>;

  static constexpr std::uint16_t serverPort = 5351;
  static constexpr std::uint8_t pcpVersion = 2;
  static constexpr std::uint8_t natPMPVersion = 0;
  static constexpr std::uint8_t pcpMapOpcode = 1;
  static constexpr std::uint8_t natPMPAddressOpcode = 0;
  static constexpr std::uint8_t natPMPTCPOpcode = 2;
  static constexpr std::uint8_t ianaTCP = 6;
  static constexpr std::size_t pcpMapBytes = 60;
  static constexpr std::size_t pcpMaximumBytes = 1100;
  static constexpr std::size_t nonceBytes = 12;
  // The lifetime asked for, RFC 6886's recommended two hours. Never 0 for a
  // mapping that is kept: 0 deletes in both protocols.
  static constexpr std::uint32_t requestedLifetimeSeconds = 7200;
  static constexpr std::chrono::milliseconds firstRetransmission{250};
  static constexpr std::chrono::milliseconds roundTimeout{4000};
  // PCP requests sent before a silent router is asked by NAT-PMP instead.
  static constexpr int pcpAttemptsBeforeNATPMP = 3;
  // Delete requests on stop, sent together the moment the request ends.
  static constexpr int deleteAttempts = 3;
  // A renewal comes at least this long after a grant, however short the lifetime.
  static constexpr std::chrono::seconds minimumRenewal{30};

  // Fails with noRouterError without a gateway or a route to it.
  static core::Expected<std::unique_ptr<NATPortMappingRequest>, int> make(
      core::MainQueue& queue, const GatewayProvider& gateway, const GatewayDatagramExchanging::Maker& sockets,
      std::uint16_t internalPort, ReplyHandler handler);
  ~PCPNATPMPClient() override;
  PCPNATPMPClient(const PCPNATPMPClient&) = delete;
  PCPNATPMPClient& operator=(const PCPNATPMPClient&) = delete;

  // The request bytes, for the wire and for tests.
  static std::vector<std::uint8_t> pcpMapRequest(const std::array<std::uint8_t, 4>& clientAddress,
                                                 const std::array<std::uint8_t, nonceBytes>& nonce,
                                                 std::uint16_t internalPort, std::uint32_t lifetime,
                                                 std::uint16_t suggestedExternalPort,
                                                 const std::array<std::uint8_t, 4>& suggestedExternalAddress);
  static std::vector<std::uint8_t> natPMPAddressRequest();
  static std::vector<std::uint8_t> natPMPMapRequest(std::uint16_t internalPort,
                                                    std::uint16_t suggestedExternalPort,
                                                    std::uint32_t lifetime);
  // Error codes from the protocols' result codes.
  static int pcpResultError(std::uint8_t result);
  static int natPMPResultError(std::uint16_t result);

 private:
  enum class Protocol { pcp, natPMP };

  PCPNATPMPClient(core::MainQueue& queue, std::unique_ptr<GatewayDatagramExchanging> socket,
                  std::string gateway, std::array<std::uint8_t, 4> clientAddress,
                  std::array<std::uint8_t, nonceBytes> nonce, std::uint16_t internalPort,
                  ReplyHandler handler);

  void beginRound();
  void sendAttempt(std::chrono::milliseconds nextInterval);
  void sendRequests();
  void switchToNATPMP();
  void receive(const std::string& address, std::uint16_t port, const std::vector<std::uint8_t>& datagram);
  void receivePCP(const std::vector<std::uint8_t>& datagram);
  void receiveNATPMP(const std::vector<std::uint8_t>& datagram);
  void maybeFinishNATPMP();
  void grant(const NATMappingReply& reply);
  // Ends the round; the handler may destroy this object.
  void deliver(const NATMappingReply& reply);
  void sendDeletes();

  core::MainQueue& queue_;
  std::unique_ptr<GatewayDatagramExchanging> socket_;
  std::string gateway_;
  std::array<std::uint8_t, 4> clientAddress_;
  std::array<std::uint8_t, nonceBytes> nonce_;
  std::uint16_t internalPort_;
  ReplyHandler handler_;
  Protocol protocol_ = Protocol::pcp;
  bool renewing_ = false;
  bool sentAny_ = false;
  int pcpAttempts_ = 0;
  std::optional<NATMappingReply> granted_;
  // NAT-PMP answers the address and the mapping separately.
  std::optional<std::array<std::uint8_t, 4>> natPMPAddress_;
  std::optional<NATMappingReply> natPMPMapping_;
  core::ScopedTimer retransmit_;
  core::ScopedTimer deadline_;
  core::ScopedTimer renewal_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Where the socket's receiver finds this client; emptied on destruction,
  // before the socket goes.
  std::shared_ptr<PCPNATPMPClient*> slot_;
};

}  // namespace kestrune
