#pragma once

#include <memory>
#include <string>

#include "host/serving/NetworkListener.hpp"
#include "platform/ServiceAdvertising.hpp"

namespace kestrune {

// A listener announced on the local network while it is ready: the
// announcement starts with the bound port and ends with the listener.
class AdvertisedListener final : public NetworkListener,
                                 public std::enable_shared_from_this<AdvertisedListener> {
 public:
  static std::shared_ptr<AdvertisedListener> make(std::shared_ptr<NetworkListener> inner,
                                                  std::shared_ptr<ServiceAdvertising> advertiser,
                                                  std::string instanceName, std::string serviceType);

  void start() override;
  void cancel() override;
  std::optional<std::uint16_t> port() const override { return inner_->port(); }

  const std::string& requestedInstanceName() const { return instanceName_; }

 private:
  AdvertisedListener(std::shared_ptr<NetworkListener> inner, std::shared_ptr<ServiceAdvertising> advertiser,
                     std::string instanceName, std::string serviceType);

  std::shared_ptr<NetworkListener> inner_;
  std::shared_ptr<ServiceAdvertising> advertiser_;
  std::string instanceName_;
  std::string serviceType_;
  std::unique_ptr<ServiceAdvertising::Advertisement> advertisement_;
};

}  // namespace kestrune
