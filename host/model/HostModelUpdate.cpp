// Update glue: the checker's state, the download it may invalidate, and the
// check that runs once per launch.

#include "core/base/Utf8Text.hpp"
#include "host/model/HostModel.hpp"
#include "platform/InstallerFiles.hpp"

namespace kestrune {

namespace {

using Download = UpdateDownloadState;

// Tells the user to end the remote session before installing. downloadUpdate shows it as a
// failure, or as a notice when a finished file is already waiting.
constexpr const char* sessionRefusesInstallText =
    "원격 연결 중에는 업데이트를 설치할 수 없어요. 연결을 끊은 뒤 다시 시도해 주세요.";
constexpr const char* sessionRefusesOpenText =
    "원격 연결 중에는 설치 파일을 열 수 없어요. 연결을 끊은 뒤 다시 시도해 주세요.";
// Shown when a download finishes during a remote session: the file is kept and the user opens it
// after disconnecting.
constexpr const char* verifiedDuringSessionText =
    "설치 파일 검증이 완료되었어요. 원격 연결을 끊은 뒤 ‘설치 파일 열기’를 눌러 설치해 주세요.";
// Covers both an automatic opening that was refused and one that could not start because an
// earlier opening was still running.
constexpr const char* autoOpenFailedText =
    "설치 파일을 자동으로 열지 못했어요. 아래 ‘설치 파일 열기’를 누르거나 다운로드 폴더에서 직접 실행해 "
    "주세요.";
constexpr const char* openFailedText = "설치 파일을 열지 못했어요. 다운로드 폴더에서 직접 실행해 주세요.";
constexpr const char* missingFileText = "다운로드한 설치 파일을 찾을 수 없어요. 다시 다운로드해 주세요.";
constexpr const char* genericDownloadFailureText =
    "업데이트 파일을 다운로드하지 못했어요. 잠시 후 다시 시도해 주세요.";
// The verified file was changed in the download folder before it was opened.
constexpr const char* changedAfterVerificationText =
    "검증을 마친 설치 파일이 그 뒤에 바뀌어 열지 않았어요. 다시 다운로드해 주세요.";

// Marks one download attempt. Callbacks keep the id they started with and compare it with
// updateDownloadGeneration_; a mismatch means a newer download or a cancel has replaced them.
core::Uuid freshGeneration() {
  return core::Uuid::random().value_or(core::Uuid{});
}

}  // namespace

// A download under way or finished stays visible even when the checker no longer holds a manifest.
// A failed download does not count by itself.
bool HostModel::hasUpdateToShow() const {
  if (updateState_.get().manifest()) return true;
  const auto& download = updateDownloadState_.get().value;
  return std::holds_alternative<UpdateDownloadState::Downloading>(download) ||
         std::holds_alternative<UpdateDownloadState::Verifying>(download) ||
         std::holds_alternative<UpdateDownloadState::ReadyToInstall>(download);
}

// Stores the checker's state, then drops a download that no longer fits it. States with neither a
// manifest nor UpToDate leave the download as it is.
void HostModel::handleUpdateState(const UpdateState& state) {
  assign(updateState_, state);
  // Clears state and notice together, so no notice outlives the file it speaks of. The generation
  // is not changed here, which is why openDownloadedInstaller also compares the state and the
  // file.
  auto resetDownload = [this] {
    assign(updateDownloadState_, UpdateDownloadState{});
    assign(updateActionNotice_, std::optional<std::string>());
  };
  const auto& download = updateDownloadState_.get().value;
  if (const auto manifest = state.manifest()) {
    if (const auto* ready = std::get_if<UpdateDownloadState::ReadyToInstall>(&download)) {
      // Version, build and digest must all match. A release republished under the same version and
      // build but with another sha256 therefore discards the finished file. The manifest's digest
      // is lowercased because the stored one already is.
      const bool sameRelease = ready->version == manifest->version && ready->build == manifest->build &&
                               ready->sha256 == core::lowercased(manifest->sha256);
      if (!sameRelease) resetDownload();
    }
    return;
  }
  if (std::holds_alternative<UpdateState::UpToDate>(state.value)) {
    // A running download or verification is left to end through its own callbacks; a finished or
    // failed one is forgotten.
    if (!std::holds_alternative<UpdateDownloadState::Downloading>(download) &&
        !std::holds_alternative<UpdateDownloadState::Verifying>(download)) {
      resetDownload();
    }
  }
}

void HostModel::performInitialUpdateCheckIfNeeded() {
  if (hasPerformedInitialUpdateCheck_.get()) return;
  if (!std::holds_alternative<UpdateState::Idle>(updateState_.get().value)) return;
  // Set here as well as in checkForUpdates, because that method returns before setting it when
  // there is no checker.
  assign(hasPerformedInitialUpdateCheck_, true);
  checkForUpdates();
}

void HostModel::checkForUpdates() {
  if (!updateChecker_) {
    assign(updateState_, UpdateState{UpdateState::Unconfigured{}});
    return;
  }
  // A check started by hand also counts as the initial one, so performInitialUpdateCheckIfNeeded
  // will not repeat it.
  assign(hasPerformedInitialUpdateCheck_, true);
  // The checker gets a question to ask rather than a fixed answer, since a session may begin after
  // this call. The weak pointer keeps the check from prolonging the model's life; once the model
  // is gone the answer is false.
  updateChecker_->check([weak = weak_from_this()] {
    auto self = weak.lock();
    return self && self->hasActiveSession();
  });
}

// Starts a download, or opens the file if this release is already there. The order of the checks
// matters: the session refusal comes before anything that could open a file or replace a running
// download.
void HostModel::downloadUpdate() {
  const auto manifest = updateState_.get().manifest();
  const auto& current = updateDownloadState_.get().value;
  if (!manifest) {
    // Without a manifest there is nothing to download, but a file finished earlier can still be
    // opened.
    if (std::holds_alternative<Download::ReadyToInstall>(current)) openDownloadedInstaller();
    return;
  }
  const std::string digest = core::lowercased(manifest->sha256);
  if (hasActiveSession()) {
    // A finished file keeps its ReadyToInstall state and gets just a notice, so it can still be
    // opened after the session. Turning it into Failed would lose its path and digest.
    if (std::holds_alternative<Download::ReadyToInstall>(current)) {
      assign(updateActionNotice_, std::optional<std::string>(sessionRefusesInstallText));
    } else {
      assign(updateActionNotice_, std::optional<std::string>());
      assign(updateDownloadState_, Download{Download::Failed{sessionRefusesInstallText}});
    }
    return;
  }
  if (std::holds_alternative<Download::Downloading>(current) ||
      std::holds_alternative<Download::Verifying>(current)) {
    return;
  }
  if (const auto* ready = std::get_if<Download::ReadyToInstall>(&current)) {
    std::error_code error;
    // If the release matches but the file is gone from disk, the code falls through and downloads
    // it again.
    if (ready->version == manifest->version && ready->build == manifest->build && ready->sha256 == digest &&
        std::filesystem::exists(ready->file, error)) {
      openDownloadedInstaller();
      return;
    }
  }
  // The flag makes finishUpdateDownload ignore the old result even if it arrives before the
  // generation changes below, for instance from inside cancel().
  if (updateDownloadTask_) updateDownloadTask_->cancelled = true;
  // The member is emptied before cancel() runs, so code called from within it finds no control
  // left to cancel a second time.
  if (auto control = std::exchange(updateDownloadControl_, nullptr)) control->cancel();
  const auto generation = freshGeneration();
  assign(updateDownloadGeneration_, generation);
  assign(updateActionNotice_, std::optional<std::string>());
  assign(updateDownloadState_, Download{Download::Downloading{0}});
  if (!updateDownloader_) {
    assign(updateDownloadState_, Download{Download::Failed{genericDownloadFailureText}});
    return;
  }
  auto task = std::make_shared<Task>();
  updateDownloadTask_ = task;
  auto weak = weak_from_this();
  // The callbacks hold the model weakly and carry their generation, so a late call from a replaced
  // download changes nothing.
  UpdateDownloading::Callbacks callbacks;
  callbacks.isSessionActive = [weak] {
    auto self = weak.lock();
    return self && self->hasActiveSession();
  };
  callbacks.onProgress = [weak, generation](double progress) {
    auto self = weak.lock();
    if (!self || self->updateDownloadGeneration_.get() != generation) return;
    // Progress that arrives after verification began must not turn the state back to Downloading.
    if (!std::holds_alternative<Download::Downloading>(self->updateDownloadState_.get().value)) return;
    self->assign(self->updateDownloadState_, Download{Download::Downloading{progress}});
  };
  callbacks.onVerifying = [weak, generation] {
    auto self = weak.lock();
    if (!self || self->updateDownloadGeneration_.get() != generation) return;
    self->assign(self->updateDownloadState_, Download{Download::Verifying{}});
  };
  // The manifest is copied, so the result is recorded against the release that was requested even
  // if the checker has since found another.
  callbacks.onFinished = [weak, task, generation,
                          manifest = *manifest](core::Expected<std::filesystem::path, UpdateFailure> result) {
    if (auto self = weak.lock()) self->finishUpdateDownload(task, generation, manifest, result);
  };
  updateDownloadControl_ = updateDownloader_->download(*manifest, std::move(callbacks));
}

// Ends one download: drops stale results, records failures, and otherwise opens the file or leaves
// it ready for a press.
void HostModel::finishUpdateDownload(const std::shared_ptr<Task>& task, const core::Uuid& generation,
                                     const MacReleaseManifest& manifest,
                                     const core::Expected<std::filesystem::path, UpdateFailure>& result) {
  const bool current = updateDownloadGeneration_.get() == generation;
  // A replaced download that finishes late must not clear the task and control of its successor.
  if (current && updateDownloadTask_ == task) {
    updateDownloadTask_.reset();
    updateDownloadControl_.reset();
  }
  if (!current || task->cancelled) return;
  if (!result) {
    assign(updateActionNotice_, std::optional<std::string>());
    // A cancel is not an error, so it returns to the initial state without a message.
    if (std::holds_alternative<UpdateCancelled>(result.error())) {
      assign(updateDownloadState_, Download{});
    } else {
      assign(updateDownloadState_,
             Download{Download::Failed{std::get<core::UpdateVerificationError>(result.error()).message()}});
    }
    return;
  }
  // The digest is stored in lowercase, the form that the later comparisons use. The last field,
  // openedAutomatically, stays false until an opening succeeds.
  Download::ReadyToInstall ready{
      *result, manifest.version, manifest.build, core::lowercased(manifest.sha256), manifest.sizeBytes,
      false};
  if (hasActiveSession()) {
    assign(updateDownloadState_, Download{ready});
    assign(updateActionNotice_, std::optional<std::string>(verifiedDuringSessionText));
    return;
  }
  // Verifying lasts until the placed file is checked again and handed over.
  const bool started =
      openVerifiedInstaller(ready, [ready, generation](HostModel& self, InstallerOpening outcome) mutable {
        if (self.updateDownloadGeneration_.get() != generation) return;
        if (outcome == InstallerOpening::changed) {
          self.assign(self.updateActionNotice_, std::optional<std::string>());
          self.assign(self.updateDownloadState_, Download{Download::Failed{changedAfterVerificationText}});
          return;
        }
        ready.openedAutomatically = outcome == InstallerOpening::opened;
        self.assign(self.updateDownloadState_, Download{ready});
        self.assign(self.updateActionNotice_, ready.openedAutomatically
                                                  ? std::optional<std::string>()
                                                  : std::optional<std::string>(autoOpenFailedText));
      });
  // The open button's earlier file is still being handed over: this one waits
  // for its own press.
  if (!started) {
    assign(updateDownloadState_, Download{ready});
    assign(updateActionNotice_, std::optional<std::string>(autoOpenFailedText));
  }
}

// Rechecks the file, hands it to openInstaller_ and reports the outcome through `then`. Returns
// false, without ever calling `then`, if another opening is running. True means the attempt was
// taken on, not that the file opened.
bool HostModel::openVerifiedInstaller(const UpdateDownloadState::ReadyToInstall& ready,
                                      std::function<void(HostModel&, InstallerOpening)> then) {
  if (openingInstaller_) return false;
  openingInstaller_ = true;
  // Shared because `work` is moved into runBlocking_, which may refuse it; the copy kept here can
  // then still give the answer.
  auto answer = std::make_shared<std::function<void(HostModel&, InstallerOpening)>>(std::move(then));
  // The work carries copies of the path, size, digest and opener, so it does not read the model's
  // state while running elsewhere.
  auto work = [weak = weak_from_this(), &queue = queue_, file = ready.file, sizeBytes = ready.sizeBytes,
               sha256 = ready.sha256, open = openInstaller_, answer]() mutable {
    // The file lies in a folder any program of the user can write to, and was
    // verified a while ago: it is opened only while it is still that file. The
    // digest is read through one descriptor, and the name must still stand for
    // that very file, unchanged, when it is handed over and after the desktop took it.
    auto outcome = InstallerOpening::changed;
    const auto digest = InstallerFiles::digestOfFile(file, MacReleaseManifest::maximumSizeBytes);
    // Size, digest and fingerprint must all agree before the opener is called; otherwise the
    // outcome stays `changed` and nothing is opened.
    if (digest && digest->sizeBytes == sizeBytes && digest->sha256 == sha256 &&
        InstallerFiles::fingerprintOf(file) == digest->fingerprint) {
      const bool opened = open && open(file);
      // A file altered during the handover is reported as `changed` even if the opener returned
      // true. With no opener set, an unchanged file gives `refused`.
      if (InstallerFiles::fingerprintOf(file) == digest->fingerprint) {
        outcome = opened ? InstallerOpening::opened : InstallerOpening::refused;
      }
    }
    // The answer goes through the queue even when `work` runs in place, so in that case `then` is
    // called after this method has returned.
    queue.post([weak, outcome, answer = std::move(answer)] {
      auto self = weak.lock();
      if (!self) return;
      // Lowered before the answer, so that the callback could start another opening.
      self->openingInstaller_ = false;
      (*answer)(*self, outcome);
    });
  };
  if (!runBlocking_) {
    work();
  } else if (!runBlocking_(std::move(work))) {
    // Refused work never answers: the opening fails here, and the flag is
    // down again so that the button works the next time.
    openingInstaller_ = false;
    (*answer)(*this, InstallerOpening::refused);
  }
  return true;
}

void HostModel::openDownloadedInstaller() {
  const auto* ready = std::get_if<Download::ReadyToInstall>(&updateDownloadState_.get().value);
  if (!ready) return;
  if (hasActiveSession()) {
    assign(updateActionNotice_, std::optional<std::string>(sessionRefusesOpenText));
    return;
  }
  std::error_code error;
  // symlink_status looks at the name itself without following a link, and a status that cannot be
  // read counts as missing. Whether the contents still match is left to openVerifiedInstaller.
  if (!std::filesystem::exists(std::filesystem::symlink_status(ready->file, error))) {
    assign(updateActionNotice_, std::optional<std::string>());
    assign(updateDownloadState_, Download{Download::Failed{missingFileText}});
    return;
  }
  // A press while the file is being checked or handed over adds nothing.
  openVerifiedInstaller(*ready, [pressed = *ready, generation = updateDownloadGeneration_.get()](
                                    HostModel& self, InstallerOpening outcome) {
    // A newer download, a cancel or a forgotten release since: the answer is stale.
    const auto* current = std::get_if<Download::ReadyToInstall>(&self.updateDownloadState_.get().value);
    if (self.updateDownloadGeneration_.get() != generation || !current || current->file != pressed.file)
      return;
    if (outcome == InstallerOpening::changed) {
      self.assign(self.updateActionNotice_, std::optional<std::string>());
      self.assign(self.updateDownloadState_, Download{Download::Failed{changedAfterVerificationText}});
      return;
    }
    // A copy, because `current` points into the state that the assignment below replaces.
    auto updated = *current;
    updated.openedAutomatically = outcome == InstallerOpening::opened;
    self.assign(self.updateActionNotice_, updated.openedAutomatically
                                              ? std::optional<std::string>()
                                              : std::optional<std::string>(openFailedText));
    self.assign(self.updateDownloadState_, Download{updated});
  });
}

// Abandons the running download. A finished file and a failure message stay, since the state is
// reset just for Downloading and Verifying.
void HostModel::cancelUpdateDownload() {
  // Changed first, so a callback that fires during cancel() is already stale. This also discards
  // the answer of an automatic opening that is still rechecking its file.
  assign(updateDownloadGeneration_, freshGeneration());
  if (updateDownloadTask_) updateDownloadTask_->cancelled = true;
  updateDownloadTask_.reset();
  if (auto control = std::exchange(updateDownloadControl_, nullptr)) control->cancel();
  const auto& current = updateDownloadState_.get().value;
  if (std::holds_alternative<Download::Downloading>(current) ||
      std::holds_alternative<Download::Verifying>(current)) {
    assign(updateDownloadState_, Download{});
    assign(updateActionNotice_, std::optional<std::string>());
  }
}

}  // namespace kestrune
