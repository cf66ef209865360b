/*
 * Wraps another listener and announces its port while it is ready. start() puts its own handlers
 * on the inner listener, so states and connections pass through here on their way to the handlers
 * the owner set on the wrapper. The announcement lasts as long as advertisement_ holds it.
 */
#include "host/serving/AdvertisedListener.hpp"

namespace kestrune {

std::shared_ptr<AdvertisedListener> AdvertisedListener::make(std::shared_ptr<NetworkListener> inner,
                                                             std::shared_ptr<ServiceAdvertising> advertiser,
                                                             std::string instanceName,
                                                             std::string serviceType) {
  return std::shared_ptr<AdvertisedListener>(new AdvertisedListener(
      std::move(inner), std::move(advertiser), std::move(instanceName), std::move(serviceType)));
}

AdvertisedListener::AdvertisedListener(std::shared_ptr<NetworkListener> inner,
                                       std::shared_ptr<ServiceAdvertising> advertiser,
                                       std::string instanceName, std::string serviceType)
    : inner_(std::move(inner)),
      advertiser_(std::move(advertiser)),
      instanceName_(std::move(instanceName)),
      serviceType_(std::move(serviceType)) {}

void AdvertisedListener::start() {
  std::weak_ptr<AdvertisedListener> weak = weak_from_this();
  // inner_ belongs to this object, so a strong reference in its handlers would form a cycle. A
  // connection that finds the wrapper gone or no handler set is closed.
  inner_->connectionHandler = [weak](IncomingConnection connection) {
    auto self = weak.lock();
    auto handler = self ? self->connectionHandler : nullptr;
    if (handler) {
      handler(std::move(connection));
    } else if (connection.channel) {
      connection.channel->close();
    }
  };
  inner_->stateHandler = [weak](State state) {
    auto self = weak.lock();
    if (!self) return;
    // A repeated ready keeps the existing announcement; without a bound port none is made.
    if (state == State::ready && !self->advertisement_ && self->advertiser_) {
      if (auto port = self->inner_->port()) {
        self->advertisement_ = self->advertiser_->advertise(self->instanceName_, self->serviceType_, *port);
      }
    } else if (state == State::failed || state == State::cancelled) {
      self->advertisement_.reset();
    }
    auto handler = self->stateHandler;
    if (handler) handler(state);
  };
  inner_->start();
}

void AdvertisedListener::cancel() {
  // Dropped before the inner listener is told to cancel, without waiting for its cancelled report.
  advertisement_.reset();
  inner_->cancel();
}

}  // namespace kestrune
