#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/JobThread.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/audio/AudioMuteJournal.hpp"
#include "platform/AudioOutputRouting.hpp"

namespace kestrune {

// Keeps the desktop's speakers silent while its sound goes to the remote
// device. Muting a sink would silence what is captured too, so the playing
// streams are moved to a private sink that plays nowhere and becomes the
// default (new streams go there as well); the capture follows the default
// sink's monitor. A journal written before anything changes lets the next
// launch undo an isolation that a crash left behind, within the same boot.
//
// Called on the main thread, and never makes it wait: every call only queues
// its work for a worker of the isolator's own, which asks the sound server
// (each question may take up to its time-out) and writes the journal, one call
// after another in the order they came; the outcome comes back on the main
// queue.
class AudioOutputIsolator {
 public:
  using BootIdentityProvider = std::function<std::optional<std::string>()>;
  // Runs each job off the main thread, one after another in the order given.
  using Worker = std::function<void(core::JobThread::Job)>;

  static constexpr const char* isolationSink = "kestrune_remote_sound";
  static constexpr const char* isolationSinkDescription = "Kestrune_remote_sound";
  static constexpr const char* journalFileName = "audio-mute-journal.json";
  // How often a restore that found no sound server is tried again. At login the
  // host can start before the sound server does.
  static constexpr double restoreRetrySeconds = 2.0;

  // Without a journal path the default location is used; when there is none
  // either, the isolator refuses to isolate. Without a worker the isolator
  // starts a thread of its own.
  AudioOutputIsolator(core::MainQueue& queue, std::shared_ptr<AudioOutputRouting> routing,
                      std::optional<std::filesystem::path> journalPath, BootIdentityProvider bootIdentity,
                      Worker worker = {});
  AudioOutputIsolator(const AudioOutputIsolator&) = delete;
  AudioOutputIsolator& operator=(const AudioOutputIsolator&) = delete;
  // Gives back an isolation still held, after the work queued before; waits
  // for it (each question to the server is bounded by its time-out).
  ~AudioOutputIsolator();

  // $XDG_STATE_HOME/Kestrune/<file>, else ~/.local/state/Kestrune/<file>.
  static std::optional<std::filesystem::path> defaultJournalPath();
  static std::optional<std::filesystem::path> journalPathFor(const char* stateHome, const char* home);

  // Undoes an isolation left by an earlier run of this boot; `done` learns
  // whether the sound was put back. The journal is gone afterwards, unless the
  // sound server could not be reached: then it stays, and the restore is tried
  // again until the server answers.
  void recoverAtLaunch(std::function<void(bool restored)> done = {});
  // `done` learns whether an isolation is held afterwards.
  void muteForSession(std::function<void(bool held)> done = {});
  // Gives the isolation back. When the sound server cannot be reached the
  // journal is kept and the restore is retried until the server answers.
  void restore(std::function<void()> done = {});

  // As far as the main thread knows: false from a restore on, true once a
  // mute has come back held.
  bool isMutedBySession() const { return isMutedBySession_; }
  // A restore that still waits for the sound server.
  const std::optional<AudioMuteJournal>& pendingRestore() const { return pendingRestore_; }
  const std::optional<AudioMuteJournal>& activeJournal() const { return activeJournal_; }
  const std::optional<std::filesystem::path>& journalPath() const { return journalPath_; }

 private:
  // What the worker keeps and does; only the worker touches it.
  struct Work;
  struct Outcome {
    std::optional<AudioMuteJournal> held;
    std::optional<AudioMuteJournal> pending;
    bool result = false;
  };

  // Queues `step` for the worker; its outcome comes back to the main thread,
  // to `done`, unless the isolator went away meanwhile.
  void queueStep(std::function<bool(Work&)> step, std::function<void(bool)> done);
  void apply(const Outcome& outcome);

  core::MainQueue& queue_;
  std::optional<std::filesystem::path> journalPath_;
  std::shared_ptr<Work> work_;
  std::unique_ptr<core::JobThread> ownThread_;
  Worker worker_;
  // Held by nothing else: posted outcomes find the isolator gone through it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  bool isMutedBySession_ = false;
  std::optional<AudioMuteJournal> activeJournal_;
  std::optional<AudioMuteJournal> pendingRestore_;
  core::ScopedTimer retryTimer_;
};

}  // namespace kestrune
