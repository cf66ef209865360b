#include "host/audio/AudioOutputIsolator.hpp"

#include <cstdlib>
#include <map>

#include "platform/AtomicFile.hpp"

namespace kestrune {

AudioOutputIsolator::AudioOutputIsolator(core::MainQueue& queue, std::shared_ptr<AudioOutputRouting> routing,
                                         std::optional<std::filesystem::path> journalPath,
                                         BootIdentityProvider bootIdentity)
    : queue_(queue),
      routing_(std::move(routing)),
      journalPath_(journalPath ? std::move(journalPath) : defaultJournalPath()),
      bootIdentity_(std::move(bootIdentity)) {}

AudioOutputIsolator::~AudioOutputIsolator() {
  if (queue_.isCurrent()) {
    restore();
    return;
  }
  if (!isMutedBySession_ || !activeJournal_ || !routing_) return;
  queue_.post([routing = routing_, journal = *activeJournal_, path = journalPath_] {
    // Without a server the journal stays for the next launch to finish.
    if (restoreRouting(*routing, journal) != RestoreOutcome::serverUnreachable && path)
      AtomicFile::remove(*path);
  });
}

std::optional<std::filesystem::path> AudioOutputIsolator::defaultJournalPath() {
  return journalPathFor(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::optional<std::filesystem::path> AudioOutputIsolator::journalPathFor(const char* stateHome,
                                                                         const char* home) {
  // Relative base folders are to be ignored, as the base-directory convention says.
  std::filesystem::path base;
  if (stateHome && stateHome[0] == '/') {
    base = stateHome;
  } else if (home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / "Kestrune" / journalFileName;
}

bool AudioOutputIsolator::muteForSession() {
  if (isMutedBySession_) return true;
  if (!journalPath_ || !routing_) return false;
  // An earlier isolation is not given back yet: its journal is the only record
  // of where the sound belongs, so it is settled before anything new happens.
  if (pendingRestore_) {
    retryPendingRestore();
    if (pendingRestore_) return false;
  }
  const auto snapshot = routing_->snapshot();
  if (!snapshot || snapshot->defaultSink.empty()) return false;
  // A default that is already our sink means an isolation nobody recorded: we
  // would not know where to put the sound back.
  if (snapshot->defaultSink == isolationSink) return false;
  const auto bootID = bootIdentity_ ? bootIdentity_() : std::nullopt;
  if (!bootID) return false;

  AudioMuteJournal journal;
  journal.bootID = *bootID;
  journal.defaultSink = snapshot->defaultSink;
  journal.mutedAt = core::Date::now();
  std::vector<AudioOutputRouting::Move> moves;
  for (const auto& stream : snapshot->streams) {
    if (stream.ownProcess || stream.sinkName.empty() || stream.sinkName == isolationSink) continue;
    journal.streams.push_back({stream.index, stream.sinkName});
    moves.push_back({stream.index, isolationSink});
  }
  const auto text = journal.encode();
  if (!text || !AtomicFile::write(*journalPath_, *text)) return false;

  if (!routing_->createPrivateSink(isolationSink, isolationSinkDescription)) {
    AtomicFile::remove(*journalPath_);
    return false;
  }
  if (!routing_->setDefaultSink(isolationSink)) {
    routing_->removePrivateSink(isolationSink);
    AtomicFile::remove(*journalPath_);
    return false;
  }
  // A stream that ended meanwhile simply is not moved.
  routing_->moveStreams(moves);
  activeJournal_ = std::move(journal);
  isMutedBySession_ = true;
  return true;
}

void AudioOutputIsolator::restore() {
  if (isMutedBySession_ && activeJournal_) {
    const auto journal = std::move(*activeJournal_);
    activeJournal_.reset();
    isMutedBySession_ = false;
    settle(journal);
    return;
  }
  isMutedBySession_ = false;
  activeJournal_.reset();
}

bool AudioOutputIsolator::settle(const AudioMuteJournal& journal) {
  const auto outcome = routing_ ? restoreRouting(*routing_, journal) : RestoreOutcome::serverUnreachable;
  if (outcome == RestoreOutcome::serverUnreachable) {
    // Deleting the journal now would leave our silent sink as the default
    // with nothing left that knows how to undo it.
    pendingRestore_ = journal;
    if (!retryTimer_.isActive() && routing_) {
      retryTimer_ = core::ScopedTimer(
          queue_.scheduleRepeating(core::seconds(restoreRetrySeconds), [this] { retryPendingRestore(); }));
    }
    return false;
  }
  pendingRestore_.reset();
  retryTimer_.cancel();
  if (journalPath_) AtomicFile::remove(*journalPath_);
  return outcome == RestoreOutcome::restored;
}

void AudioOutputIsolator::retryPendingRestore() {
  if (!pendingRestore_) {
    retryTimer_.cancel();
    return;
  }
  const auto journal = *pendingRestore_;
  settle(journal);
}

bool AudioOutputIsolator::recoverAtLaunch() {
  if (!journalPath_) return false;
  const auto read = AtomicFile::read(*journalPath_, AudioMuteJournal::maximumFileBytes);
  if (std::holds_alternative<AtomicFile::Missing>(read)) return false;
  if (const auto* text = std::get_if<std::string>(&read)) {
    const auto journal = AudioMuteJournal::decode(*text);
    const auto bootID = bootIdentity_ ? bootIdentity_() : std::nullopt;
    // After a reboot the server, its sinks and its stream numbers are new:
    // nothing of the old routing is left to undo.
    if (journal && bootID && *bootID == journal->bootID && routing_) return settle(*journal);
  }
  AtomicFile::remove(*journalPath_);
  return false;
}

AudioOutputIsolator::RestoreOutcome AudioOutputIsolator::restoreRouting(AudioOutputRouting& routing,
                                                                        const AudioMuteJournal& journal) {
  const auto snapshot = routing.snapshot();
  if (!snapshot) return RestoreOutcome::serverUnreachable;
  bool ok = true;
  const bool defaultKnown = snapshot->hasSink(journal.defaultSink);
  std::map<std::uint32_t, std::string> before;
  for (const auto& route : journal.streams) before[route.stream] = route.sink;

  // Only streams still on our sink are moved: a stream elsewhere was moved by
  // the user since, and a stream number not in the journal is a stream that
  // started during the isolation.
  std::vector<AudioOutputRouting::Move> moves;
  for (const auto& stream : snapshot->streams) {
    if (stream.sinkName != isolationSink) continue;
    const auto it = before.find(stream.index);
    if (it != before.end() && snapshot->hasSink(it->second)) {
      moves.push_back({stream.index, it->second});
    } else if (defaultKnown) {
      moves.push_back({stream.index, journal.defaultSink});
    }
  }
  if (routing.moveStreams(moves) != moves.size()) ok = false;
  // The default is ours to give back while it is our sink, or when our sink is
  // gone (the server restarted and picked one itself); a default the owner
  // chose during the session, with our sink still there, is left alone.
  const bool oursGone = !snapshot->hasSink(isolationSink);
  if (snapshot->defaultSink == isolationSink || snapshot->defaultSink.empty() ||
      (oursGone && snapshot->defaultSink != journal.defaultSink)) {
    if (!defaultKnown || !routing.setDefaultSink(journal.defaultSink)) ok = false;
  }
  if (snapshot->hasSink(isolationSink) && !routing.removePrivateSink(isolationSink)) ok = false;
  return ok ? RestoreOutcome::restored : RestoreOutcome::incomplete;
}

}  // namespace kestrune
