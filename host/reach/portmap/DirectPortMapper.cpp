/*
 * Runs a router request first and a fallback second for one port, and turns what both answer into
 * a single stream of status reports. A start clears the previous attempt, creates the request and
 * arms a timer; whichever of reply and timer comes first decides between reporting the mapped
 * endpoint and going over to the fallback. Callbacks hold a weak pointer and the token of their
 * start, so they do nothing once the mapper is gone or another start or stop has run.
 */
#include "host/reach/portmap/DirectPortMapper.hpp"

#include <cmath>

#include "core/direct/PublicIPv4.hpp"

namespace kestrune {

std::shared_ptr<DirectPortMapper> DirectPortMapper::make(core::MainQueue& queue,
                                                         NATPortMappingRequest::Maker requests,
                                                         std::shared_ptr<DirectPortMapping> upnpFallback,
                                                         double natPMPTimeout) {
  return std::shared_ptr<DirectPortMapper>(
      new DirectPortMapper(queue, std::move(requests), std::move(upnpFallback), natPMPTimeout));
}

DirectPortMapper::DirectPortMapper(core::MainQueue& queue, NATPortMappingRequest::Maker requests,
                                   std::shared_ptr<DirectPortMapping> upnpFallback, double natPMPTimeout)
    : queue_(queue),
      requests_(std::move(requests)),
      upnpFallback_(std::move(upnpFallback)),
      natPMPTimeout_(clampedTimeout(natPMPTimeout)) {}

// Reports nothing. The fallback is shared and may outlive this object, so its handler is cleared,
// and it is stopped only if this mapper had started it.
DirectPortMapper::~DirectPortMapper() {
  releaseSystemMapping();
  if (!upnpFallback_) return;
  upnpFallback_->onChange = nullptr;
  if (usingUPnPFallback_) {
    usingUPnPFallback_ = false;
    upnpFallback_->stop();
  }
}

double DirectPortMapper::clampedTimeout(double seconds) {
  // NaN needs its own branch because std::clamp would hand it back unchanged. Otherwise 0.1
  // becomes 0.5, 4 stays 4 and 60 becomes 12.
  if (std::isnan(seconds)) return minimumTimeout;
  return std::clamp(seconds, minimumTimeout, maximumTimeout);
}

std::string DirectPortMapper::natMappingErrorMessage(int code) {
  switch (code) {
    case NATMappingReply::timeoutError:
      return "공유기 응답 시간이 초과되었습니다.";
    case NATMappingReply::noRouterError:
      return "사용 가능한 공유기를 찾지 못했습니다.";
    case NATMappingReply::mappingDisabledError:
      return "공유기에서 자동 포트 매핑이 꺼져 있습니다.";
    case NATMappingReply::mappingUnsupportedError:
      return "공유기가 자동 포트 매핑을 지원하지 않습니다.";
    case NATMappingReply::doubleNATError:
      return "공유기가 이중 NAT 환경에 있습니다.";
    default:
      // Codes without a text of their own stay recognisable by number: a raw router result of 8
      // ends in "(8).".
      return "자동 포트 매핑에 실패했습니다 (" + std::to_string(code) + ").";
  }
}

void DirectPortMapper::report(const DirectMappingStatus& status) {
  if (onChange) onChange(status);
}

void DirectPortMapper::replaceToken() {
  ++token_;
}

void DirectPortMapper::start(std::uint16_t port) {
  // The old attempt goes without an idle report, so a listener sees a restart pass straight to
  // checking. This also holds for port 0, which still ends whatever was running.
  stop(false);
  if (port == 0) {
    report(DirectMappingStatus::unavailable(std::string(invalidPortText)));
    return;
  }
  port_ = port;
  replaceToken();
  const auto token = token_;
  report(DirectMappingStatus::checking());
  if (token != token_) return;  // The report started or stopped something else.

  std::weak_ptr<DirectPortMapper> weak = weak_from_this();
  auto created =
      requests_
          ? requests_(port,
                      [weak, token](const NATPortMappingRequest* reference, const NATMappingReply& reply) {
                        if (auto self = weak.lock()) self->handleMappingReply(reference, token, reply);
                      })
          : core::Expected<std::unique_ptr<NATPortMappingRequest>, int>(
                core::Unexpected{NATMappingReply::noRouterError});
  if (!created || !*created) {
    // A maker that succeeds with a null pointer has no error code to give, so 0 stands in and the
    // text ends in "(0).".
    const int code = created ? 0 : created.error();
    port_ = 0;
    startUPnPFallback(port, token, natMappingErrorMessage(code));
    return;
  }
  // Stored only after the maker returns: a reply delivered from inside the maker would find no
  // reference_ and be dropped.
  reference_ = std::move(*created);
  timeout_ = queue_.postAfter(core::seconds(natPMPTimeout_), [weak, token] {
    if (auto self = weak.lock()) self->handleMappingTimeout(token);
  });
}

void DirectPortMapper::handleMappingReply(const NATPortMappingRequest* reference, std::uint64_t token,
                                          const NATMappingReply& reply) {
  if (token != token_ || !reference_ || reference_.get() != reference) return;
  // Copied first because releaseSystemMapping() sets port_ to 0, and startUPnPFallback() does
  // nothing for port 0.
  const auto port = port_;
  if (reply.error != NATMappingReply::noError) {
    releaseSystemMapping();
    startUPnPFallback(port, token, natMappingErrorMessage(reply.error));
    return;
  }
  const auto& a = reply.externalAddress;
  const auto address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                       std::to_string(a[3]);
  const bool accepted = reply.protocol == NATMappingReply::tcpProtocol && reply.internalPort == port &&
                        reply.lifetimeSeconds > 0 && reply.externalPort != 0 &&
                        core::PublicIPv4::isPublic(address);
  if (!accepted) {
    releaseSystemMapping();
    startUPnPFallback(port, token, std::string(unusableMappingText));
    return;
  }
  // The request stays in reference_, which keeps the mapping alive. Replies to its renewals come
  // through here again under the same token, and a failed one moves to the fallback just as a
  // failed first request does.
  timeout_.cancel();
  timeout_ = {};
  report(DirectMappingStatus::mapped(core::ConnectionEndpoint{address, reply.externalPort}));
}

void DirectPortMapper::handleMappingTimeout(std::uint64_t token) {
  if (token != token_ || !reference_) return;
  const auto port = port_;
  releaseSystemMapping();
  startUPnPFallback(port, token, std::string(natPMPTimeoutText));
}

void DirectPortMapper::startUPnPFallback(std::uint16_t port, std::uint64_t token,
                                         const std::string& systemText) {
  if (port == 0 || token != token_) return;
  if (!upnpFallback_) {
    report(DirectMappingStatus::unavailable(systemText));
    return;
  }
  // The flag and the handler are set before start(), so a status reported from inside that call
  // already passes the check in forwardFallbackStatus().
  usingUPnPFallback_ = true;
  std::weak_ptr<DirectPortMapper> weak = weak_from_this();
  upnpFallback_->onChange = [weak, token, systemText](const DirectMappingStatus& status) {
    if (auto self = weak.lock()) self->forwardFallbackStatus(token, systemText, status);
  };
  upnpFallback_->start(port);
}

void DirectPortMapper::forwardFallbackStatus(std::uint64_t token, const std::string& systemText,
                                             const DirectMappingStatus& status) {
  if (token != token_ || !usingUPnPFallback_) return;
  // Idle from the fallback is not passed on; listeners get idle from stop() alone.
  if (std::holds_alternative<DirectMappingStatus::Idle>(status.value)) return;
  if (const auto* unavailable = std::get_if<DirectMappingStatus::Unavailable>(&status.value);
      unavailable && unavailable->text.empty()) {
    // A fallback that gives no reason of its own is reported with the reason the first request
    // failed.
    report(DirectMappingStatus::unavailable(systemText));
    return;
  }
  report(status);
}

void DirectPortMapper::stop(bool notify) {
  replaceToken();
  releaseSystemMapping();
  if (upnpFallback_) {
    // Cleared before the fallback stops, so nothing it reports while stopping reaches the
    // listener.
    upnpFallback_->onChange = nullptr;
    if (usingUPnPFallback_) {
      usingUPnPFallback_ = false;
      upnpFallback_->stop();
    }
  }
  if (notify) report(DirectMappingStatus::idle());
}

void DirectPortMapper::releaseSystemMapping() {
  timeout_.cancel();
  timeout_ = {};
  // Destroying the request removes the mapping from the router.
  reference_.reset();
  port_ = 0;
}

}  // namespace kestrune
