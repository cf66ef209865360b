#pragma once

#include <functional>
#include <string>

#include "core/base/Expected.hpp"
#include "host/update/UpdateDownloadTransport.hpp"

namespace kestrune {

// Fetches the release manifest's bytes. The completion runs on the main queue.
class UpdateManifestFetching {
 public:
  using Completion = std::function<void(core::Expected<std::string, UpdateFailure>)>;
  virtual ~UpdateManifestFetching() = default;
  virtual void fetch(const std::string& url, Completion completion) = 0;
};

}  // namespace kestrune
