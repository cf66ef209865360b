// Update glue: the checker's state, the download it may invalidate, and the
// check that runs once per launch.

#include "core/base/Utf8Text.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

bool HostModel::hasUpdateToShow() const {
  if (updateState_.get().manifest()) return true;
  const auto& download = updateDownloadState_.get().value;
  return std::holds_alternative<UpdateDownloadState::Downloading>(download) ||
         std::holds_alternative<UpdateDownloadState::Verifying>(download) ||
         std::holds_alternative<UpdateDownloadState::ReadyToInstall>(download);
}

void HostModel::handleUpdateState(const UpdateState& state) {
  assign(updateState_, state);
  auto resetDownload = [this] {
    assign(updateDownloadState_, UpdateDownloadState{});
    assign(updateActionNotice_, std::optional<std::string>());
  };
  const auto& download = updateDownloadState_.get().value;
  if (const auto manifest = state.manifest()) {
    if (const auto* ready = std::get_if<UpdateDownloadState::ReadyToInstall>(&download)) {
      const bool sameRelease = ready->version == manifest->version && ready->build == manifest->build &&
                               ready->sha256 == core::lowercased(manifest->sha256);
      if (!sameRelease) resetDownload();
    }
    return;
  }
  if (std::holds_alternative<UpdateState::UpToDate>(state.value)) {
    if (!std::holds_alternative<UpdateDownloadState::Downloading>(download) &&
        !std::holds_alternative<UpdateDownloadState::Verifying>(download)) {
      resetDownload();
    }
  }
}

void HostModel::performInitialUpdateCheckIfNeeded() {
  if (hasPerformedInitialUpdateCheck_.get()) return;
  if (!std::holds_alternative<UpdateState::Idle>(updateState_.get().value)) return;
  assign(hasPerformedInitialUpdateCheck_, true);
  checkForUpdates();
}

void HostModel::checkForUpdates() {
  if (!updateChecker_) {
    assign(updateState_, UpdateState{UpdateState::Unconfigured{}});
    return;
  }
  assign(hasPerformedInitialUpdateCheck_, true);
  updateChecker_->check([weak = weak_from_this()] {
    auto self = weak.lock();
    return self && self->hasActiveSession();
  });
}

}  // namespace kestrune
