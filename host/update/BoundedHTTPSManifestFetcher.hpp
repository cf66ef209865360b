#pragma once

#include <memory>

#include "core/runtime/MainQueue.hpp"
#include "host/update/UpdateDownloadTransport.hpp"
#include "host/update/UpdateManifestFetching.hpp"

namespace kestrune {

// The manifest over the update transport with the manifest's own bounds: at
// most 64 KiB of body (announced or received) and 5 s for the whole fetch.
class BoundedHTTPSManifestFetcher final : public UpdateManifestFetching {
 public:
  static constexpr std::int64_t maximumBodyBytes = 65'536;

  // `transport` should carry the manifest's 5 s limits.
  BoundedHTTPSManifestFetcher(core::MainQueue& mainQueue, std::shared_ptr<UpdateDownloadTransport> transport);

  void fetch(const std::string& url, Completion completion) override;

 private:
  core::MainQueue& mainQueue_;
  std::shared_ptr<UpdateDownloadTransport> transport_;
};

}  // namespace kestrune
