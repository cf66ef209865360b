#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrune {

// Announces a service on the local network (DNS-SD). The advertisement lasts
// as long as the returned handle; an advertiser that cannot reach its daemon
// returns a handle that announces nothing, never an error, because serving
// goes on without the announcement.
class ServiceAdvertising {
 public:
  class Advertisement {
   public:
    virtual ~Advertisement() = default;
    // The instance name in use: the requested one, or the alternative taken
    // after a collision; empty while nothing is announced.
    virtual std::string instanceName() const = 0;
  };

  virtual ~ServiceAdvertising() = default;
  virtual std::unique_ptr<Advertisement> advertise(const std::string& instanceName,
                                                   const std::string& serviceType, std::uint16_t port) = 0;
};

}  // namespace kestrune
