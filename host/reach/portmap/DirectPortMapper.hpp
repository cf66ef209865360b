#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime/MainQueue.hpp"
#include "host/reach/DirectPortMapping.hpp"
#include "host/reach/portmap/NATPortMappingRequest.hpp"

namespace kestrune {

// The router port mapper of the host: asks the router through NAT-PMP/PCP
// first and, when that fails, times out or grants nothing usable, hands the
// same port to the UPnP fallback and passes its reports on. Every outcome is
// one DirectMappingStatus. Lives on the main thread.
class DirectPortMapper final : public DirectPortMapping,
                               public std::enable_shared_from_this<DirectPortMapper> {
 public:
  static constexpr std::string_view invalidPortText = "연결 포트가 유효하지 않습니다.";
  static constexpr std::string_view unusableMappingText =
      "공유기가 유효한 공인 IPv4 TCP 매핑을 제공하지 않았습니다.";
  static constexpr std::string_view natPMPTimeoutText = "NAT-PMP 응답 시간이 초과되었습니다.";
  // What the host waits for NAT-PMP/PCP before asking by UPnP.
  static constexpr double hostTimeoutSeconds = 4.0;
  static constexpr double minimumTimeout = 0.5;
  static constexpr double maximumTimeout = 12;

  static std::shared_ptr<DirectPortMapper> make(core::MainQueue& queue, NATPortMappingRequest::Maker requests,
                                                std::shared_ptr<DirectPortMapping> upnpFallback,
                                                double natPMPTimeout);
  ~DirectPortMapper() override;
  DirectPortMapper(const DirectPortMapper&) = delete;
  DirectPortMapper& operator=(const DirectPortMapper&) = delete;

  void start(std::uint16_t port) override;
  void stop() override { stop(true); }
  void stop(bool notify);
  // The UPnP fallback's delete; the NAT-PMP/PCP delete leaves with the stop.
  bool isReleasing() const override { return upnpFallback_ && upnpFallback_->isReleasing(); }

  static double clampedTimeout(double seconds);
  static std::string natMappingErrorMessage(int code);

 private:
  DirectPortMapper(core::MainQueue& queue, NATPortMappingRequest::Maker requests,
                   std::shared_ptr<DirectPortMapping> upnpFallback, double natPMPTimeout);

  void report(const DirectMappingStatus& status);
  void handleMappingReply(const NATPortMappingRequest* reference, std::uint64_t token,
                          const NATMappingReply& reply);
  void handleMappingTimeout(std::uint64_t token);
  void startUPnPFallback(std::uint16_t port, std::uint64_t token, const std::string& systemText);
  void forwardFallbackStatus(std::uint64_t token, const std::string& systemText,
                             const DirectMappingStatus& status);
  void releaseSystemMapping();
  void replaceToken();

  core::MainQueue& queue_;
  NATPortMappingRequest::Maker requests_;
  std::shared_ptr<DirectPortMapping> upnpFallback_;
  double natPMPTimeout_;
  std::unique_ptr<NATPortMappingRequest> reference_;
  core::TimerHandle timeout_;
  // Names the current request; every start and stop moves it on, so whatever
  // was scheduled under an older one does nothing.
  std::uint64_t token_ = 0;
  std::uint16_t port_ = 0;
  bool usingUPnPFallback_ = false;
};

}  // namespace kestrune
