#pragma once

#include <memory>
#include <string>

#include "platform/ServiceAdvertising.hpp"

namespace kestrune {

// DNS-SD announcements through the Avahi daemon. Each advertisement runs its
// own Avahi client on a threaded poll; a name collision takes Avahi's
// alternative name, and a daemon that is absent or goes away leaves the
// advertisement silent (serving does not depend on it).
class AvahiServiceAdvertiser final : public ServiceAdvertising {
 public:
  std::unique_ptr<Advertisement> advertise(const std::string& instanceName, const std::string& serviceType,
                                           std::uint16_t port) override;
};

}  // namespace kestrune
