#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/Expected.hpp"
#include "host/reach/portmap/NATMappingReply.hpp"

namespace kestrune {

// One running request to the router for a TCP port mapping. While it exists it
// keeps the mapping alive; destroying it ends the request and removes the
// mapping from the router. No answer is delivered after destruction.
class NATPortMappingRequest {
 public:
  // Answers arrive on the main thread with the request they belong to. The
  // handler may destroy that request.
  using ReplyHandler = std::function<void(const NATPortMappingRequest*, const NATMappingReply&)>;
  // Starts a request for the internal TCP port; fails with an error code of
  // NATMappingReply when no request can be made at all.
  using Maker = std::function<core::Expected<std::unique_ptr<NATPortMappingRequest>, int>(
      std::uint16_t internalPort, ReplyHandler handler)>;

  virtual ~NATPortMappingRequest() = default;
};

}  // namespace kestrune
