/*
 * Runs an installer download as a job that moves between threads. The downloader vets the manifest
 * on the caller's thread, then begin creates the partial file in the background and starts the
 * transfer. Each chunk goes through write, which extends the file, the digest and the byte count
 * together; transferEnded then hands over to verifyAndPlace, which compares size and hash before
 * the move. All endings meet in finish, which reports on the main queue. Cancellation is a flag
 * checked between the stages, plus a cancel of the running transfer.
 */
#include "host/update/UpdateDownloader.hpp"

#include <cmath>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/LowercaseHex.hpp"
#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/update/ReleaseRules.hpp"
#include "platform/InstallerFiles.hpp"

namespace kestrune {

namespace {

using core::UpdateVerificationError;
namespace fs = std::filesystem;

// One download: the partial file with its running digest, the progress gate
// and the cancellation. The hasher's lock and the job's lock are never held together.
class DownloadJob final : public UpdateTransferControl, public std::enable_shared_from_this<DownloadJob> {
 public:
  DownloadJob(core::MainQueue& mainQueue, MacReleaseManifest manifest, UpdateDownloading::Callbacks callbacks,
              UpdateDownloader::Options options, std::shared_ptr<UpdateDownloadTransport> transport)
      : mainQueue_(mainQueue),
        manifest_(std::move(manifest)),
        callbacks_(std::move(callbacks)),
        options_(std::move(options)),
        transport_(std::move(transport)),
        digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}

  // Before the transfer exists only the flag is set, and begin finds it. Repeated calls do
  // nothing.
  void cancel() override {
    std::shared_ptr<UpdateTransferControl> transfer;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      transfer = transfer_;
    }
    // Called after the lock is released, because the transport's completion may run in response
    // and takes the same lock in isCancelled.
    if (transfer) transfer->cancel();
  }

  // Off the main thread: the partial file, then the transfer.
  void begin(std::string url) {
    const auto temporaryDirectory = options_.temporaryDirectory();
    std::error_code error;
    fs::create_directories(temporaryDirectory, error);
    if (error) return fail(UpdateVerificationError::fileSystemFailure());
    auto file = InstallerFiles::createTemporaryInstallerFile(temporaryDirectory, options_.extension);
    if (!file) return fail(UpdateVerificationError::fileSystemFailure());
    {
      // The file and digest become ready under one lock, before any chunk can reach write.
      std::lock_guard lock(hasherMutex_);
      temporaryPath_ = file->path;
      handle_ = std::move(file->handle);
      if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
        handle_.close();
        removeTemporary();
        return fail(UpdateVerificationError::fileSystemFailure());
      }
    }
    // The lock is held from the check until transfer_ is stored. A cancel therefore either comes
    // first and is seen here, or waits and finds a transfer to stop; it cannot slip in between.
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      lock.unlock();
      closeHasher();
      removeTemporary();
      return fail(UpdateCancelled{});
    }
    // The handlers hold the job, so it lives through the transfer even if the caller drops the
    // handle.
    auto self = shared_from_this();
    transfer_ = transport_->download(
        url, manifest_.sizeBytes,
        [self](core::ByteView chunk, std::optional<std::int64_t>, UpdateDownloadTransport::ChunkDone done) {
          // The write (and, under memory pressure, the kernel's wait for the
          // disk) happens off the transport's network thread. A refused write
          // ends the transfer, answered from the main queue: an answer given
          // inside this handler would end the transfer while it still runs it.
          if (!self->options_.runInBackground([self, chunk, done] { done(self->write(chunk)); })) {
            self->mainQueue_.post([done] { done(UpdateVerificationError::fileSystemFailure()); });
          }
        },
        [self](std::optional<UpdateFailure> failure) { self->transferEnded(std::move(failure)); });
  }

  void fail(UpdateFailure failure) { finish(core::Unexpected{failure}); }

  void finish(core::Expected<fs::path, UpdateFailure> result) {
    mainQueue_.post([self = shared_from_this(), result = std::move(result)]() mutable {
      // Taking the callback out and clearing the rest makes the first result the only one.
      // Progress still queued behind it finds no callback, and whatever the callbacks captured is
      // released.
      auto finished = std::move(self->callbacks_.onFinished);
      self->callbacks_ = {};
      if (finished) finished(std::move(result));
    });
  }

 private:
  bool isCancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  std::optional<UpdateVerificationError> write(core::ByteView chunk) {
    std::int64_t written = 0;
    {
      std::lock_guard lock(hasherMutex_);
      // The handle is closed once the job has been given up, so a late chunk is refused.
      if (!handle_) return UpdateVerificationError::fileSystemFailure();
      const std::int64_t total = bytesWritten_ + static_cast<std::int64_t>(chunk.size());
      // Checked before writing, so the file never outgrows the manifest's size: with 100 bytes
      // announced and 90 written, a chunk of 20 gives 110 and is refused whole.
      if (total > manifest_.sizeBytes) return UpdateVerificationError::oversizedResponse();
      if (!handle_.writeAll(chunk.data(), chunk.size())) return UpdateVerificationError::fileSystemFailure();
      // Hashed only after the write succeeded, in arrival order, so digest and count describe the
      // same bytes.
      EVP_DigestUpdate(digest_.get(), chunk.data(), chunk.size());
      bytesWritten_ = written = total;
    }
    // Capped at 0.99 because verification is still to come: the last of 1000 bytes gives 1.0 and
    // is reported as 0.99 at most.
    const double progress =
        manifest_.sizeBytes < 1 ? 0 : std::min(static_cast<double>(written) / manifest_.sizeBytes, 0.99);
    bool report = false;
    {
      std::lock_guard lock(progressMutex_);
      // The first chunk is always reported, later ones only after a gain of at least 0.01. From
      // 0.50, a step to 0.505 stays silent and one to 0.52 is posted, which keeps small chunks
      // from flooding the main queue.
      if (lastReported_ < 0 || progress - lastReported_ >= 0.01) {
        lastReported_ = progress;
        report = true;
      }
    }
    if (report) {
      mainQueue_.post([self = shared_from_this(), progress] {
        if (self->callbacks_.onProgress) self->callbacks_.onProgress(progress);
      });
    }
    return std::nullopt;
  }

  void transferEnded(std::optional<UpdateFailure> failure) {
    // A cancel can arrive just as the last byte does; the transfer then succeeds, but the job
    // still ends as cancelled.
    if (!failure && isCancelled()) failure = UpdateCancelled{};
    if (failure) {
      closeHasher();
      removeTemporary();
      return finish(core::Unexpected{*failure});
    }
    // Goes through the main queue because onVerifying belongs there; the hashing and the move then
    // return to the background.
    mainQueue_.post([self = shared_from_this()] {
      if (self->callbacks_.onVerifying) self->callbacks_.onVerifying();
      if (!self->options_.runInBackground([self] { self->verifyAndPlace(); })) {
        self->abandon(UpdateVerificationError::fileSystemFailure());
      }
    });
  }

  void verifyAndPlace() {
    if (isCancelled()) return abandon(UpdateCancelled{});
    std::string digestText;
    std::int64_t written = 0;
    {
      std::lock_guard lock(hasherMutex_);
      // Finalizes a copy, leaving the running digest untouched. If any step fails, digestText
      // stays empty and cannot equal the 64-character hash that download() required.
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      std::uint8_t digest[32];
      unsigned int length = 0;
      if (copy && EVP_MD_CTX_copy_ex(copy.get(), digest_.get()) == 1 &&
          EVP_DigestFinal_ex(copy.get(), digest, &length) == 1 && length == 32) {
        digestText = core::hexString(core::ByteView(digest, 32));
      }
      written = bytesWritten_;
    }
    // The size must match exactly, so a short body fails too. Lowercasing lets the manifest spell
    // its hash in capitals.
    if (written != manifest_.sizeBytes || digestText != core::lowercased(manifest_.sha256)) {
      return abandon(UpdateVerificationError::invalidDMGDigest());
    }
    {
      std::lock_guard lock(hasherMutex_);
      // Opens the private file for reading by others, only now that its content has matched, and
      // through the descriptor that wrote it.
      if (handle_) ::fchmod(handle_.fd(), 0644);
      handle_.close();
    }
    // The last point where a cancel counts; once the move begins, the download completes or fails
    // on its own.
    if (isCancelled()) return abandon(UpdateCancelled{});
    const auto destination = options_.destinationDirectory();
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return abandon(UpdateVerificationError::fileSystemFailure());
    const auto placed = InstallerFiles::moveInstallerIntoPlace(temporaryPath_, destination, manifest_.version,
                                                               options_.extension);
    if (!placed) return abandon(UpdateVerificationError::fileSystemFailure());
    finish(*placed);
  }

  // The ending for failures after the transfer: close, delete the partial file, then report.
  void abandon(UpdateFailure failure) {
    closeHasher();
    removeTemporary();
    finish(core::Unexpected{failure});
  }

  void closeHasher() {
    std::lock_guard lock(hasherMutex_);
    handle_.close();
  }

  void removeTemporary() {
    // An empty path means no partial file was created.
    if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
  }

  core::MainQueue& mainQueue_;
  const MacReleaseManifest manifest_;
  UpdateDownloading::Callbacks callbacks_;  // main thread only
  const UpdateDownloader::Options options_;
  const std::shared_ptr<UpdateDownloadTransport> transport_;

  // Guards cancelled_ and transfer_.
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<UpdateTransferControl> transfer_;

  // Guards the handle, digest and byte count, which must advance together.
  std::mutex hasherMutex_;
  fs::path temporaryPath_;
  InstallerFiles::FileHandle handle_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
  std::int64_t bytesWritten_ = 0;

  std::mutex progressMutex_;
  // Negative until the first report.
  double lastReported_ = -1.0;
};

}  // namespace

UpdateDownloader::UpdateDownloader(core::MainQueue& mainQueue,
                                   std::shared_ptr<UpdateDownloadTransport> transport, Options options)
    : mainQueue_(mainQueue), transport_(std::move(transport)), options_(std::move(options)) {}

std::shared_ptr<UpdateTransferControl> UpdateDownloader::download(const MacReleaseManifest& manifest,
                                                                  Callbacks callbacks) {
  // Asked before the callbacks are moved into the job, which would leave this one empty.
  const bool sessionActive = callbacks.isSessionActive && callbacks.isSessionActive();
  auto job = std::make_shared<DownloadJob>(mainQueue_, manifest, std::move(callbacks), options_, transport_);
  const std::string url(core::trimWhitespaceAndNewlines(manifest.dmgURL));
  if (sessionActive) {
    // Refusals also go through the job, so the caller gets a handle and hears of the failure from
    // the main queue, never from inside this call.
    job->finish(core::Unexpected{UpdateFailure{UpdateVerificationError::sessionActive()}});
  } else if (!core::isAllowedUpdateURL(url)) {
    job->finish(core::Unexpected{UpdateFailure{UpdateVerificationError::invalidURL()}});
  } else if (manifest.sizeBytes < 1 || manifest.sizeBytes > MacReleaseManifest::maximumSizeBytes) {
    job->finish(core::Unexpected{UpdateFailure{UpdateVerificationError::oversizedResponse()}});
  } else if (manifest.sha256.size() != 64 || core::containsNonHexCharacter(manifest.sha256)) {
    job->finish(core::Unexpected{UpdateFailure{UpdateVerificationError::invalidManifest()}});
  } else if (!options_.runInBackground([job, url] { job->begin(url); })) {
    // begin will not run, so there is no partial file to remove.
    job->fail(UpdateVerificationError::fileSystemFailure());
  }
  return job;
}

}  // namespace kestrune
