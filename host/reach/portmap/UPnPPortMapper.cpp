#include "host/reach/portmap/UPnPPortMapper.hpp"

#include <utility>
#include <vector>

#include "host/reach/portmap/CountingUPnPHTTPTransport.hpp"
#include "host/reach/portmap/UPnPXMLParser.hpp"

namespace kestrune {

namespace {

// A failure of one location: ours kept as it is, a network failure counted as
// "no gateway" so that the owner is not shown a socket error.
UPnPError locationError(const UPnPFailure& failure) {
  if (const auto* error = std::get_if<UPnPError>(&failure)) return *error;
  return UPnPError::noGatewayFound();
}

bool isCancellation(const UPnPFailure& failure) {
  const auto* error = std::get_if<UPnPError>(&failure);
  return error && error->kind == UPnPError::Kind::cancelled;
}

}  // namespace

// One mapping task: discovery, then the locations one after another until a
// router maps the port. It holds the mapper only weakly; the mapper judges its
// result when it ends.
class UPnPPortMapper::MappingRun : public std::enable_shared_from_this<MappingRun> {
 public:
  MappingRun(std::weak_ptr<UPnPPortMapper> owner, std::uint64_t token, std::uint16_t port,
             std::string lanAddress, std::shared_ptr<UPnPDiscovering> discoverer,
             std::shared_ptr<UPnPHTTPTransport> http, std::shared_ptr<const XMLEventReading> xmlReader)
      : cancellation(std::make_shared<UPnPCancellation>()),
        owner_(std::move(owner)),
        token_(token),
        port_(port),
        lanAddress_(std::move(lanAddress)),
        discoverer_(std::move(discoverer)),
        http_(std::move(http)),
        xmlReader_(std::move(xmlReader)) {}

  const std::shared_ptr<UPnPCancellation> cancellation;

  void begin() {
    discoverer_->discoverLocations(lanAddress_, discoveryTimeout,
                                   [self = shared_from_this()](std::vector<UPnPURL> locations) {
                                     if (locations.empty()) return self->endWith(UPnPError::noGatewayFound());
                                     self->locations_ = std::move(locations);
                                     self->nextLocation();
                                   });
  }

 private:
  void nextLocation() {
    while (true) {
      if (next_ == locations_.size()) return endWith(lastError_);
      if (cancellation->isCancelled()) return endWith(UPnPError::cancelled());
      const UPnPURL& location = locations_[next_++];
      if (!validatedUPnPURL(location.text)) continue;  // skipped: the last error stays
      http_->fetch(location.text, descriptionTimeout, UPnPHTTPTransport::maximumBodyBytes, cancellation,
                   [self = shared_from_this(), location](UPnPHTTPResult result) {
                     self->onDescription(location, std::move(result));
                   });
      return;
    }
  }

  void onDescription(const UPnPURL& location, UPnPHTTPResult result) {
    if (!result) return failLocation(result.error());
    if (result->statusCode != 200) return failLocation(UPnPError::httpStatus(result->statusCode));
    auto service = UPnPXMLParser::parseDeviceDescription(*xmlReader_, result->body, location);
    if (!service) return failLocation(UPnPError::invalidXML());
    getExternalIPAddress(*service, http_, xmlReader_, cancellation,
                         [self = shared_from_this(), service = *service](ExternalIPResult address) {
                           if (!address) return self->failLocation(address.error());
                           self->mapOn(service, std::move(*address));
                         });
  }

  // The router's own WAN address is public: ask it for the port.
  void mapOn(const UPnPWANService& service, std::string publicAddress) {
    ActiveLease lease{service, port_, port_, lanAddress_};
    addPortMapping(
        lease, http_, xmlReader_, cancellation,
        [self = shared_from_this(), lease, publicAddress](std::optional<UPnPFailure> failure) {
          if (failure) {
            // The request may have reached the router before it was
            // cancelled: make sure no mapping of ours stays behind.
            if (isCancellation(*failure)) deletePortMapping(lease, self->http_);
            return self->failLocation(*failure);
          }
          self->end(MappedResult{core::ConnectionEndpoint{publicAddress, lease.externalPort}, lease});
        });
  }

  void failLocation(const UPnPFailure& failure) {
    lastError_ = locationError(failure);
    nextLocation();
  }

  void endWith(UPnPError error) { end(core::Unexpected{UPnPFailure{error}}); }

  void end(core::Expected<MappedResult, UPnPFailure> result) {
    if (auto owner = owner_.lock()) {
      owner->finishMapping(token_, cancellation, std::move(result));
    } else if (result) {
      deletePortMapping(result->lease, http_);
    }
  }

  std::weak_ptr<UPnPPortMapper> owner_;
  std::uint64_t token_;
  std::uint16_t port_;
  std::string lanAddress_;
  std::shared_ptr<UPnPDiscovering> discoverer_;
  std::shared_ptr<UPnPHTTPTransport> http_;
  std::shared_ptr<const XMLEventReading> xmlReader_;
  std::vector<UPnPURL> locations_;
  std::size_t next_ = 0;
  UPnPError lastError_ = UPnPError::noGatewayFound();
};

std::shared_ptr<UPnPPortMapper> UPnPPortMapper::make(core::MainQueue& queue,
                                                     std::shared_ptr<UPnPDiscovering> discoverer,
                                                     std::shared_ptr<UPnPHTTPTransport> http,
                                                     std::shared_ptr<const XMLEventReading> xmlReader,
                                                     LocalAddressProvider localAddressProvider) {
  return std::shared_ptr<UPnPPortMapper>(new UPnPPortMapper(
      queue, std::move(discoverer), std::move(http), std::move(xmlReader), std::move(localAddressProvider)));
}

UPnPPortMapper::UPnPPortMapper(core::MainQueue& queue, std::shared_ptr<UPnPDiscovering> discoverer,
                               std::shared_ptr<UPnPHTTPTransport> http,
                               std::shared_ptr<const XMLEventReading> xmlReader,
                               LocalAddressProvider localAddressProvider)
    : queue_(queue),
      discoverer_(std::move(discoverer)),
      http_(std::make_shared<CountingUPnPHTTPTransport>(std::move(http))),
      xmlReader_(std::move(xmlReader)),
      localAddressProvider_(std::move(localAddressProvider)) {}

UPnPPortMapper::~UPnPPortMapper() {
  release();
}

std::string UPnPPortMapper::message(const UPnPFailure& failure) {
  return std::visit([](const auto& error) { return error.message(); }, failure);
}

void UPnPPortMapper::report(const DirectMappingStatus& status) {
  // A copy: the callback may replace itself.
  if (auto callback = onChange) callback(status);
}

void UPnPPortMapper::start(std::uint16_t port) {
  stop(false);
  if (port == 0) return report(DirectMappingStatus::unavailable(std::string(invalidPortText)));
  std::string lanAddress = localAddressProvider_ ? localAddressProvider_() : std::string();
  if (!isPrivateLANIPv4(lanAddress))
    return report(DirectMappingStatus::unavailable(std::string(noLocalAddressText)));

  const auto token = ++token_;
  report(DirectMappingStatus::checking());
  if (token != token_) return;  // the report's listener stopped or restarted us
  task_ = std::make_shared<MappingRun>(weak_from_this(), token, port, std::move(lanAddress), discoverer_,
                                       http_, xmlReader_);
  task_->begin();
}

void UPnPPortMapper::stop(bool notify) {
  ++token_;
  release();
  if (notify) report(DirectMappingStatus::idle());
}

void UPnPPortMapper::release() {
  if (auto task = std::exchange(task_, nullptr)) task->cancellation->cancel();
  // A renewal in flight is stopped too, so that its AddPortMapping cannot
  // re-create the mapping after the delete below.
  if (auto renewal = std::exchange(renewal_, nullptr)) renewal->cancel();
  refreshTimer_.cancel();
  refreshTimer_ = {};
  if (auto lease = std::exchange(activeLease_, std::nullopt)) deletePortMapping(*lease, http_);
}

void UPnPPortMapper::finishMapping(std::uint64_t token, const std::shared_ptr<UPnPCancellation>& cancellation,
                                   core::Expected<MappedResult, UPnPFailure> result) {
  if (token != token_ || cancellation->isCancelled()) {
    // Stale: nothing is reported, and a mapping made after all is undone.
    if (result) deletePortMapping(result->lease, http_);
    return;
  }
  task_.reset();
  if (!result) return report(DirectMappingStatus::unavailable(message(result.error())));
  activeLease_ = result->lease;
  scheduleRefresh(token);
  report(DirectMappingStatus::mapped(result->endpoint));
}

void UPnPPortMapper::scheduleRefresh(std::uint64_t token) {
  refreshTimer_.cancel();
  refreshTimer_ = queue_.scheduleRepeating(core::seconds(refreshInterval), [weak = weak_from_this(), token] {
    if (auto mapper = weak.lock()) mapper->refresh(token);
  });
}

void UPnPPortMapper::refresh(std::uint64_t token) {
  // One renewal at a time; its requests end within seconds, long before the next is due.
  if (token != token_ || !activeLease_ || renewal_) return;
  auto cancellation = std::make_shared<UPnPCancellation>();
  renewal_ = cancellation;
  const ActiveLease lease = *activeLease_;
  auto http = http_;
  auto xmlReader = xmlReader_;
  // Whether the renewal still belongs to the mapper's current generation.
  auto isCurrent = [weak = weak_from_this(), token, cancellation]() -> std::shared_ptr<UPnPPortMapper> {
    auto mapper = weak.lock();
    if (!mapper || mapper->token_ != token || cancellation->isCancelled()) return nullptr;
    return mapper;
  };
  getExternalIPAddress(
      lease.service, http, xmlReader, cancellation,
      [lease, http, xmlReader, cancellation, isCurrent](ExternalIPResult address) {
        auto mapper = isCurrent();
        if (!mapper) return;  // stopped between the two calls: no AddPortMapping after the delete
        if (!address) return mapper->failRenewal(address.error());
        addPortMapping(
            lease, http, xmlReader, cancellation,
            [lease, http, isCurrent, publicAddress = *address](std::optional<UPnPFailure> failure) {
              auto mapper = isCurrent();
              if (!mapper) {
                // Stopped while the renewal was at the router: the
                // delete from stop may have come first, so delete again.
                if (!failure || isCancellation(*failure)) deletePortMapping(lease, http);
                return;
              }
              mapper->renewal_.reset();
              if (failure) return mapper->failRenewal(*failure);
              mapper->report(DirectMappingStatus::mapped({publicAddress, lease.externalPort}));
            });
      });
}

void UPnPPortMapper::failRenewal(const UPnPFailure& failure) {
  renewal_.reset();
  activeLease_.reset();
  refreshTimer_.cancel();
  refreshTimer_ = {};
  report(DirectMappingStatus::unavailable(message(failure)));
}

}  // namespace kestrune
