#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/base/Expected.hpp"
#include "core/update/MacReleaseManifest.hpp"
#include "host/update/UpdateDownloadTransport.hpp"

namespace kestrune {

using core::MacReleaseManifest;

struct UpdateState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Unconfigured {
    friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Available {
    MacReleaseManifest manifest;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct DeferredDuringSession {
    MacReleaseManifest manifest;
    friend bool operator==(const DeferredDuringSession&, const DeferredDuringSession&) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Idle, Unconfigured, Checking, UpToDate, Available, DeferredDuringSession, Failed> value;

  // The release this state carries, for the available and deferred cases.
  std::optional<MacReleaseManifest> manifest() const;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct UpdateDownloadState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Downloading {
    double progress = 0;
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  struct Verifying {
    friend bool operator==(const Verifying&, const Verifying&) = default;
  };
  struct ReadyToInstall {
    std::filesystem::path file;
    std::string version;
    std::int64_t build = 0;
    std::string sha256;
    // What the file must still be when it is opened: it lies in a folder the
    // user (and any program of the user) can write to.
    std::int64_t sizeBytes = 0;
    bool openedAutomatically = false;
    friend bool operator==(const ReadyToInstall&, const ReadyToInstall&) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Idle, Downloading, Verifying, ReadyToInstall, Failed> value;

  friend bool operator==(const UpdateDownloadState&, const UpdateDownloadState&) = default;
};

// Checks the signed release manifest. Callbacks run on the main thread.
class UpdateChecking {
 public:
  virtual ~UpdateChecking() = default;

  std::function<void(const UpdateState&)> onStateChange;

  virtual UpdateState state() const = 0;
  virtual void setState(const UpdateState& state) = 0;
  // Runs one check; `sessionActive` tells whether a remote session would defer it.
  virtual void check(std::function<bool()> sessionActive) = 0;
  // Takes the release held back during a session, leaving none.
  virtual std::optional<MacReleaseManifest> takeDeferredManifest() = 0;
};

// Downloads the installer a verified manifest names into the destination
// folder, verified by size and SHA-256. Every callback runs on the main queue.
class UpdateDownloading {
 public:
  struct Callbacks {
    // Asked once, before anything is created: a remote session refuses the download.
    std::function<bool()> isSessionActive;
    std::function<void(double)> onProgress;
    std::function<void()> onVerifying;
    // Exactly once, unless cancelled first: the installer's final path or the failure.
    std::function<void(core::Expected<std::filesystem::path, UpdateFailure>)> onFinished;
  };
  virtual ~UpdateDownloading() = default;
  // The handle cancels the download; a cancelled download reports a cancellation.
  virtual std::shared_ptr<UpdateTransferControl> download(const MacReleaseManifest& manifest,
                                                          Callbacks callbacks) = 0;
};

}  // namespace kestrune
