#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/ByteBuffer.hpp"
#include "host/update/UpdateChecking.hpp"
#include "host/update/UpdateManifestFetching.hpp"

namespace kestrune {

// Answers on demand whether a newer, correctly signed release exists. A newer
// release found while a remote session is active is held back until the
// session ends. Main thread only; it never checks on its own.
class UpdateChecker final : public UpdateChecking, public std::enable_shared_from_this<UpdateChecker> {
 public:
  static constexpr std::size_t maximumManifestBytes = core::MacReleaseManifest::maximumJsonBytes;

  struct Providers {
    std::function<std::optional<std::string>()> manifestURL;
    std::function<std::optional<core::Bytes>()> publicKey;
    std::function<std::pair<std::string, std::int64_t>()> currentVersion;
  };

  static std::shared_ptr<UpdateChecker> make(Providers providers,
                                             std::shared_ptr<UpdateManifestFetching> fetcher);

  UpdateState state() const override { return state_; }
  void setState(const UpdateState& state) override;
  void check(std::function<bool()> sessionActive) override;
  std::optional<MacReleaseManifest> takeDeferredManifest() override;
  // Releases a manifest held back during a session as available.
  void releaseDeferredUpdate();

 private:
  UpdateChecker(Providers providers, std::shared_ptr<UpdateManifestFetching> fetcher);
  void finishCheck(const core::Expected<std::string, UpdateFailure>& body, const core::Bytes& key,
                   const std::function<bool()>& sessionActive);

  UpdateState state_;
  Providers providers_;
  std::shared_ptr<UpdateManifestFetching> fetcher_;
  std::optional<MacReleaseManifest> deferredManifest_;
};

}  // namespace kestrune
