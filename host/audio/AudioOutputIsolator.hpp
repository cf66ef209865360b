#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
// Main thread only.
class AudioOutputIsolator {
 public:
  using BootIdentityProvider = std::function<std::optional<std::string>()>;

  static constexpr const char* isolationSink = "kestrune_remote_sound";
  static constexpr const char* isolationSinkDescription = "Kestrune_remote_sound";
  static constexpr const char* journalFileName = "audio-mute-journal.json";
  // How often a restore that found no sound server is tried again. At login the
  // host can start before the sound server does.
  static constexpr double restoreRetrySeconds = 2.0;

  // Without a journal path the default location is used; when there is none
  // either, the isolator refuses to isolate.
  AudioOutputIsolator(core::MainQueue& queue, std::shared_ptr<AudioOutputRouting> routing,
                      std::optional<std::filesystem::path> journalPath, BootIdentityProvider bootIdentity);
  AudioOutputIsolator(const AudioOutputIsolator&) = delete;
  AudioOutputIsolator& operator=(const AudioOutputIsolator&) = delete;
  // Gives back an isolation still held, on the main thread.
  ~AudioOutputIsolator();

  // $XDG_STATE_HOME/Kestrune/<file>, else ~/.local/state/Kestrune/<file>.
  static std::optional<std::filesystem::path> defaultJournalPath();
  static std::optional<std::filesystem::path> journalPathFor(const char* stateHome, const char* home);

  // Undoes an isolation left by an earlier run of this boot; true when the
  // sound was put back. The journal is gone afterwards, unless the sound server
  // could not be reached: then it stays, and the restore is tried again until
  // the server answers.
  bool recoverAtLaunch();
  // True when an isolation is held afterwards.
  bool muteForSession();
  // Gives the isolation back. When the sound server cannot be reached the
  // journal is kept and the restore is retried until the server answers.
  void restore();

  bool isMutedBySession() const { return isMutedBySession_; }
  // A restore that still waits for the sound server.
  const std::optional<AudioMuteJournal>& pendingRestore() const { return pendingRestore_; }
  const std::optional<AudioMuteJournal>& activeJournal() const { return activeJournal_; }
  const std::optional<std::filesystem::path>& journalPath() const { return journalPath_; }

 private:
  enum class RestoreOutcome { restored, incomplete, serverUnreachable };
  static RestoreOutcome restoreRouting(AudioOutputRouting& routing, const AudioMuteJournal& journal);
  // Restores the journal's routing; keeps the journal and schedules a retry
  // while the server is unreachable. True when the sound was put back.
  bool settle(const AudioMuteJournal& journal);
  void retryPendingRestore();

  core::MainQueue& queue_;
  std::shared_ptr<AudioOutputRouting> routing_;
  std::optional<std::filesystem::path> journalPath_;
  BootIdentityProvider bootIdentity_;
  bool isMutedBySession_ = false;
  std::optional<AudioMuteJournal> activeJournal_;
  std::optional<AudioMuteJournal> pendingRestore_;
  core::ScopedTimer retryTimer_;
};

}  // namespace kestrune
