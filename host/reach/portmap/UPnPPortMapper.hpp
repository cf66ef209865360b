#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/Expected.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/reach/DirectPortMapping.hpp"
#include "host/reach/portmap/CountingUPnPHTTPTransport.hpp"
#include "host/reach/portmap/UPnPCancellation.hpp"
#include "host/reach/portmap/UPnPDiscovering.hpp"
#include "host/reach/portmap/UPnPError.hpp"
#include "host/reach/portmap/UPnPHTTPTransport.hpp"
#include "host/reach/portmap/UPnPWANService.hpp"
#include "platform/XMLEventReading.hpp"

namespace kestrune {

// Maps the listener's TCP port on a UPnP Internet gateway: finds the gateways
// by SSDP, reads each description, refuses a router whose own WAN address is
// not public, asks for the same external port leased for an hour, renews it
// every 40 minutes and deletes it on stop or when the mapper goes away.
//
// Lives on the main thread. Every start and stop begins a new generation; a
// result of an older generation is never reported, and a mapping it made on
// the router after all is deleted again.
class UPnPPortMapper final : public DirectPortMapping, public std::enable_shared_from_this<UPnPPortMapper> {
 public:
  // One mapping as asked of the router.
  struct ActiveLease {
    UPnPWANService service;
    std::uint16_t externalPort = 0;
    std::uint16_t internalPort = 0;
    // This computer's LAN IPv4 address.
    std::string internalClient;

    friend bool operator==(const ActiveLease&, const ActiveLease&) = default;
  };

  struct MappedResult {
    core::ConnectionEndpoint endpoint;
    ActiveLease lease;
  };

  static constexpr double discoveryTimeout = 2.5;
  static constexpr double refreshInterval = 2400;
  static constexpr int leaseDurationSeconds = 3600;
  static constexpr double descriptionTimeout = 3;
  static constexpr double actionTimeout = 3;
  static constexpr double deleteTimeout = 2;

  static constexpr std::string_view invalidPortText = "연결 포트가 유효하지 않습니다.";
  static constexpr std::string_view noLocalAddressText = "로컬 공유기 네트워크 주소를 찾지 못했습니다.";

  using LocalAddressProvider = std::function<std::string()>;

  static std::shared_ptr<UPnPPortMapper> make(core::MainQueue& queue,
                                              std::shared_ptr<UPnPDiscovering> discoverer,
                                              std::shared_ptr<UPnPHTTPTransport> http,
                                              std::shared_ptr<const XMLEventReading> xmlReader,
                                              LocalAddressProvider localAddressProvider);
  ~UPnPPortMapper() override;
  UPnPPortMapper(const UPnPPortMapper&) = delete;
  UPnPPortMapper& operator=(const UPnPPortMapper&) = delete;

  // Reports checking (or unavailable at once) before it returns, then exactly
  // one of mapped or unavailable unless a stop or start comes first.
  void start(std::uint16_t port) override;
  // Cancels what is in flight, deletes a lease in force and reports idle.
  void stop() override { stop(true); }
  void stop(bool notify);
  bool isReleasing() const override { return http_->inFlight() > 0; }

  // The owner-facing text of any failure of the UPnP path.
  static std::string message(const UPnPFailure& failure);

  // The SOAP layer. Each takes what it needs, the transport included, so that
  // a clean-up can run after the mapper is gone. Completions run on the main queue.
  using ExternalIPResult = core::Expected<std::string, UPnPFailure>;
  static std::string soapEnvelope(std::string_view serviceType, std::string_view action,
                                  std::string_view arguments);
  static std::string addPortMappingArguments(const ActiveLease& lease);
  static std::string deletePortMappingArguments(const ActiveLease& lease);
  // None when the control URL no longer passes the URL rules.
  static std::optional<UPnPHTTPRequest> soapRequest(const UPnPWANService& service, std::string_view action,
                                                    std::string_view arguments);
  static void getExternalIPAddress(const UPnPWANService& service,
                                   const std::shared_ptr<UPnPHTTPTransport>& http,
                                   std::shared_ptr<const XMLEventReading> xmlReader,
                                   std::shared_ptr<UPnPCancellation> cancellation,
                                   std::function<void(ExternalIPResult)> completion);
  // Completes with none on success.
  static void addPortMapping(const ActiveLease& lease, const std::shared_ptr<UPnPHTTPTransport>& http,
                             std::shared_ptr<const XMLEventReading> xmlReader,
                             std::shared_ptr<UPnPCancellation> cancellation,
                             std::function<void(std::optional<UPnPFailure>)> completion);
  // Never fails; the outcome is not looked at.
  static void deletePortMapping(const ActiveLease& lease, const std::shared_ptr<UPnPHTTPTransport>& http);

 private:
  class MappingRun;
  struct Renewal;

  UPnPPortMapper(core::MainQueue& queue, std::shared_ptr<UPnPDiscovering> discoverer,
                 std::shared_ptr<UPnPHTTPTransport> http, std::shared_ptr<const XMLEventReading> xmlReader,
                 LocalAddressProvider localAddressProvider);

  void report(const DirectMappingStatus& status);
  void finishMapping(std::uint64_t token, const std::shared_ptr<UPnPCancellation>& cancellation,
                     core::Expected<MappedResult, UPnPFailure> result);
  void scheduleRefresh(std::uint64_t token);
  void refresh(std::uint64_t token);
  void failRenewal(const UPnPFailure& failure);
  // Steps of stop shared with the destructor: nothing left in flight or held.
  void release();

  core::MainQueue& queue_;
  std::shared_ptr<UPnPDiscovering> discoverer_;
  // Counts its requests in flight: after a stop, only the delete and
  // cancelled requests about to report remain.
  std::shared_ptr<CountingUPnPHTTPTransport> http_;
  std::shared_ptr<const XMLEventReading> xmlReader_;
  LocalAddressProvider localAddressProvider_;
  std::uint64_t token_ = 0;
  std::shared_ptr<MappingRun> task_;
  std::shared_ptr<UPnPCancellation> renewal_;
  core::TimerHandle refreshTimer_;
  std::optional<ActiveLease> activeLease_;
};

}  // namespace kestrune
