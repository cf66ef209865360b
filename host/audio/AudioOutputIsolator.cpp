#include "host/audio/AudioOutputIsolator.hpp"

#include <cstdlib>
#include <map>

#include "core/runtime/MainQueueGate.hpp"
#include "platform/AtomicFile.hpp"

namespace kestrune {

namespace {

enum class RestoreOutcome { restored, incomplete, serverUnreachable };

RestoreOutcome restoreRouting(AudioOutputRouting& routing, const AudioMuteJournal& journal) {
  constexpr const char* isolationSink = AudioOutputIsolator::isolationSink;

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
  // The default goes back first: our recording comes back with it, and a
  // sink renders as far ahead as the recordings of its monitor let it. Streams
  // that came back before it would find the speakers rendering their whole
  // buffer ahead, and the capture would hear nothing new for a second or more.
  // The default is ours to give back while it is our sink, or when our sink is
  // gone (the server restarted and picked one itself); a default the owner
  // chose during the session, with our sink still there, is left alone.
  const bool oursGone = !snapshot->hasSink(isolationSink);
  if (snapshot->defaultSink == isolationSink || snapshot->defaultSink.empty() ||
      (oursGone && snapshot->defaultSink != journal.defaultSink)) {
    const auto done = defaultKnown ? routing.switchDefault(journal.defaultSink, moves)
                                   : AudioOutputRouting::Switch{false, routing.moveStreams(moves)};
    if (!done.defaultSet || done.moved != moves.size()) ok = false;
  } else if (routing.moveStreams(moves) != moves.size()) {
    ok = false;
  }
  if (snapshot->hasSink(isolationSink) && !routing.removePrivateSink(isolationSink)) ok = false;
  return ok ? RestoreOutcome::restored : RestoreOutcome::incomplete;
}

}  // namespace

// The isolation as the worker holds it. Every member is the worker's alone:
// jobs run one after another, and the last one (the destructor's) after all.
struct AudioOutputIsolator::Work {
  std::shared_ptr<AudioOutputRouting> routing;
  std::optional<std::filesystem::path> journalPath;
  BootIdentityProvider bootIdentity;
  std::optional<AudioMuteJournal> held;
  std::optional<AudioMuteJournal> pending;

  bool mute() {
    if (held) return true;
    if (!journalPath || !routing) return false;
    // An earlier isolation is not given back yet: its journal is the only
    // record of where the sound belongs, so it is settled before anything new
    // happens.
    if (pending) {
      settle(*pending);
      if (pending) return false;
    }
    const auto snapshot = routing->snapshot();
    if (!snapshot || snapshot->defaultSink.empty()) return false;
    // A default that is already our sink means an isolation nobody recorded:
    // we would not know where to put the sound back.
    if (snapshot->defaultSink == isolationSink) return false;
    const auto bootID = bootIdentity ? bootIdentity() : std::nullopt;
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
    if (!text || !AtomicFile::write(*journalPath, *text)) return false;

    // The private sink is held silent until everything is on it, and our
    // recording goes onto it with the default, before the streams move: what
    // it records first is the streams' sound, never the silence of a sink
    // they have just left.
    if (!routing->createPrivateSink(isolationSink, isolationSinkDescription)) {
      AtomicFile::remove(*journalPath);
      return false;
    }
    // A stream that ended meanwhile simply is not moved. Should the default
    // be refused, removing our sink sends whatever reached it to the server's
    // default.
    if (!routing->switchDefault(isolationSink, moves).defaultSet) {
      routing->removePrivateSink(isolationSink);
      AtomicFile::remove(*journalPath);
      return false;
    }
    held = std::move(journal);
    return true;
  }

  void restore() {
    if (!held) return;
    const auto journal = std::move(*held);
    held.reset();
    settle(journal);
  }

  // Restores the journal's routing; keeps the journal while the server is
  // unreachable. True when the sound was put back.
  bool settle(const AudioMuteJournal& journal) {
    const auto outcome = routing ? restoreRouting(*routing, journal) : RestoreOutcome::serverUnreachable;
    if (outcome == RestoreOutcome::serverUnreachable) {
      // Deleting the journal now would leave our silent sink as the default
      // with nothing left that knows how to undo it.
      pending = journal;
      return false;
    }
    pending.reset();
    if (journalPath) AtomicFile::remove(*journalPath);
    return outcome == RestoreOutcome::restored;
  }

  bool retry() {
    if (!pending) return false;
    const auto journal = *pending;
    return settle(journal);
  }

  bool recover() {
    if (!journalPath) return false;
    const auto read = AtomicFile::read(*journalPath, AudioMuteJournal::maximumFileBytes);
    if (std::holds_alternative<AtomicFile::Missing>(read)) return false;
    if (const auto* text = std::get_if<std::string>(&read)) {
      const auto journal = AudioMuteJournal::decode(*text);
      const auto bootID = bootIdentity ? bootIdentity() : std::nullopt;
      // After a reboot the server, its sinks and its stream numbers are new:
      // nothing of the old routing is left to undo.
      if (journal && bootID && *bootID == journal->bootID && routing) return settle(*journal);
    }
    AtomicFile::remove(*journalPath);
    return false;
  }
};

AudioOutputIsolator::AudioOutputIsolator(core::MainQueue& queue, std::shared_ptr<AudioOutputRouting> routing,
                                         std::optional<std::filesystem::path> journalPath,
                                         BootIdentityProvider bootIdentity, Worker worker)
    : queue_(queue),
      journalPath_(journalPath ? std::move(journalPath) : defaultJournalPath()),
      work_(std::make_shared<Work>()),
      worker_(std::move(worker)) {
  work_->routing = std::move(routing);
  work_->journalPath = journalPath_;
  work_->bootIdentity = std::move(bootIdentity);
  if (!worker_) {
    ownThread_ = std::make_unique<core::JobThread>();
    worker_ = [thread = ownThread_.get()](core::JobThread::Job job) { thread->post(std::move(job)); };
  }
}

AudioOutputIsolator::~AudioOutputIsolator() {
  retryTimer_.cancel();
  alive_.reset();
  // Runs after what was queued before, or here when the worker ends first.
  auto giveBack = [work = work_] { work->restore(); };
  worker_({giveBack, giveBack});
  ownThread_.reset();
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

void AudioOutputIsolator::queueStep(std::function<bool(Work&)> step, std::function<void(bool)> done) {
  auto gate = queue_.gate();
  auto run = [work = work_, step = std::move(step), gate, this, alive = std::weak_ptr<int>(alive_),
              done = std::move(done)] {
    Outcome outcome;
    outcome.result = step(*work);
    outcome.held = work->held;
    outcome.pending = work->pending;
    gate->post([this, alive, outcome = std::move(outcome), done] {
      if (!alive.lock()) return;
      apply(outcome);
      if (done) done(outcome.result);
    });
  };
  worker_({std::move(run), {}});
}

void AudioOutputIsolator::apply(const Outcome& outcome) {
  isMutedBySession_ = outcome.held.has_value();
  activeJournal_ = outcome.held;
  pendingRestore_ = outcome.pending;
  if (!pendingRestore_) {
    retryTimer_.cancel();
    return;
  }
  if (retryTimer_.isActive()) return;
  retryTimer_ = core::ScopedTimer(queue_.scheduleRepeating(core::seconds(restoreRetrySeconds), [this] {
    queueStep([](Work& work) { return work.retry(); }, {});
  }));
}

void AudioOutputIsolator::recoverAtLaunch(std::function<void(bool)> done) {
  queueStep([](Work& work) { return work.recover(); }, std::move(done));
}

void AudioOutputIsolator::muteForSession(std::function<void(bool)> done) {
  queueStep([](Work& work) { return work.mute(); }, std::move(done));
}

void AudioOutputIsolator::restore(std::function<void()> done) {
  // The main thread takes the restore as done at once: nothing it does next
  // counts on the isolation.
  isMutedBySession_ = false;
  activeJournal_.reset();
  queueStep(
      [](Work& work) {
        work.restore();
        return false;
      },
      [done = std::move(done)](bool) {
        if (done) done();
      });
}

}  // namespace kestrune
