/*
 * Runs one update check as a chain of gates: configuration, fetch, size, parsing, signature,
 * version and finally session. Each gate that fails ends the check with its own state through
 * setState, which is also how observers hear of it. A newer release found during a session is kept
 * in deferredManifest_ until it is taken or released.
 */
#include "host/update/UpdateChecker.hpp"

#include "core/update/ReleaseRules.hpp"

namespace kestrune {

namespace {

constexpr const char* fetchFailedText = "업데이트 정보를 확인하지 못했습니다.";
constexpr const char* oversizedText = "업데이트 정보가 허용 크기를 초과했습니다.";
constexpr const char* signatureFailedText = "업데이트 서명 검증에 실패했습니다.";

}  // namespace

std::shared_ptr<UpdateChecker> UpdateChecker::make(Providers providers,
                                                   std::shared_ptr<UpdateManifestFetching> fetcher) {
  // The constructor is private, which rules out make_shared; check needs shared ownership for
  // weak_from_this.
  return std::shared_ptr<UpdateChecker>(new UpdateChecker(std::move(providers), std::move(fetcher)));
}

UpdateChecker::UpdateChecker(Providers providers, std::shared_ptr<UpdateManifestFetching> fetcher)
    : providers_(std::move(providers)), fetcher_(std::move(fetcher)) {}

void UpdateChecker::setState(const UpdateState& state) {
  // An equal state is not announced again. The new state is stored before the callback, so a
  // callback that calls state() sees it.
  if (state == state_) return;
  state_ = state;
  if (onStateChange) onStateChange(state_);
}

void UpdateChecker::check(std::function<bool()> sessionActive) {
  const auto url = providers_.manifestURL ? providers_.manifestURL() : std::nullopt;
  if (!url || !core::isAllowedUpdateURL(*url)) return setState(UpdateState{UpdateState::Unconfigured{}});
  const auto key = providers_.publicKey ? providers_.publicKey() : std::nullopt;
  // The key must be exactly 32 bytes; a missing or differently sized one stops the check before
  // any fetch.
  if (!key || key->size() != 32) return setState(UpdateState{UpdateState::Unconfigured{}});
  setState(UpdateState{UpdateState::Checking{}});
  // The weak pointer lets the checker be destroyed during a fetch; the late result is then
  // ignored. The key is copied, so the check finishes with the key it began with.
  fetcher_->fetch(*url, [weak = weak_from_this(), key = *key, sessionActive = std::move(sessionActive)](
                            core::Expected<std::string, UpdateFailure> body) {
    if (auto self = weak.lock()) self->finishCheck(body, key, sessionActive);
  });
}

void UpdateChecker::finishCheck(const core::Expected<std::string, UpdateFailure>& body,
                                const core::Bytes& key, const std::function<bool()>& sessionActive) {
  if (!body) return setState(UpdateState{UpdateState::Failed{fetchFailedText}});
  // The fetcher bounds the body already; this guards any other fetcher.
  if (body->size() > maximumManifestBytes) return setState(UpdateState{UpdateState::Failed{oversizedText}});
  const auto manifest = MacReleaseManifest::fromJson(*body);
  if (!manifest) return setState(UpdateState{UpdateState::Failed{fetchFailedText}});
  // Nothing from the manifest is compared or published before its signature holds.
  if (!core::verifyReleaseSignature(*manifest, key)) {
    return setState(UpdateState{UpdateState::Failed{signatureFailedText}});
  }
  // Without a version provider the running version counts as 0.0.0 build 0.
  const auto [version, build] = providers_.currentVersion ? providers_.currentVersion()
                                                          : std::pair<std::string, std::int64_t>{"0.0.0", 0};
  if (!core::isNewerRelease(manifest->version, manifest->build, version, build)) {
    deferredManifest_.reset();
    return setState(UpdateState{UpdateState::UpToDate{}});
  }
  // Asked only now, so a session that began during the fetch still defers the release.
  if (sessionActive && sessionActive()) {
    deferredManifest_ = *manifest;
    return setState(UpdateState{UpdateState::DeferredDuringSession{*manifest}});
  }
  deferredManifest_.reset();
  setState(UpdateState{UpdateState::Available{*manifest}});
}

std::optional<MacReleaseManifest> UpdateChecker::takeDeferredManifest() {
  return std::exchange(deferredManifest_, std::nullopt);
}

void UpdateChecker::releaseDeferredUpdate() {
  // Does nothing when no release is held, so calling it after every session is harmless.
  if (auto manifest = takeDeferredManifest()) setState(UpdateState{UpdateState::Available{*manifest}});
}

}  // namespace kestrune
