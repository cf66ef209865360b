#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/audio/AudioOutputIsolator.hpp"
#include "platform/BootIdentity.hpp"
#include "tests/support/fakes/FakeAudioOutputRouting.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/ReadFile.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::FakeAudioOutputRouting;

constexpr const char* ours = AudioOutputIsolator::isolationSink;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-isolator-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A desktop with speakers and a second output: stream 1 plays on the speakers,
// stream 2 on the other output, stream 3 is this process's own sound.
struct IsolationWorld {
  IsolationWorld() {
    routing->sinks = {"speakers", "hdmi"};
    routing->defaultSink = "speakers";
    routing->streams = {{1, {"speakers", false}}, {2, {"hdmi", false}}, {3, {"speakers", true}}};
  }

  // The worker runs each job at once, on the calling thread; its outcome
  // still comes back through the main queue.
  std::unique_ptr<AudioOutputIsolator> makeIsolator() {
    return std::make_unique<AudioOutputIsolator>(
        queue, routing, journalPath, [this] { return bootID; }, [](core::JobThread::Job job) { job.run(); });
  }
  // A call and its answer on the main queue.
  bool mute(AudioOutputIsolator& isolator) {
    std::optional<bool> held;
    isolator.muteForSession([&](bool answer) { held = answer; });
    queue.runPending();
    EXPECT_TRUE(held) << "no answer came back";
    return held.value_or(false);
  }
  bool recover(AudioOutputIsolator& isolator) {
    std::optional<bool> restored;
    isolator.recoverAtLaunch([&](bool answer) { restored = answer; });
    queue.runPending();
    EXPECT_TRUE(restored) << "no answer came back";
    return restored.value_or(false);
  }
  void restore(AudioOutputIsolator& isolator) {
    isolator.restore();
    queue.runPending();
  }

  test::ManualMainQueue queue;
  std::shared_ptr<FakeAudioOutputRouting> routing = std::make_shared<FakeAudioOutputRouting>();
  TemporaryFolder folder;
  fs::path journalPath = folder.path() / "state" / "Kestrune" / "audio-mute-journal.json";
  std::optional<std::string> bootID = "2f1c63d2-5b0e-4a53-9a7e-0c3c1c6b8e01";
  const std::map<std::uint32_t, std::string> original{{1, "speakers"}, {2, "hdmi"}, {3, "speakers"}};
};

class AudioOutputIsolatorTest : public ::testing::Test, public IsolationWorld {};

TEST_F(AudioOutputIsolatorTest, IsolatesBehindAJournalAndRestoresExactly) {
  auto isolator = makeIsolator();
  ASSERT_TRUE(mute(*isolator));
  EXPECT_TRUE(isolator->isMutedBySession());
  EXPECT_EQ(routing->routes(), (std::map<std::uint32_t, std::string>{{1, ours}, {2, ours}, {3, "speakers"}}));
  EXPECT_EQ(routing->defaultSink, ours);

  const auto onDisk = AudioMuteJournal::decode(test::readFile(journalPath));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk, isolator->activeJournal());
  EXPECT_EQ(onDisk->bootID, *bootID);
  EXPECT_EQ(onDisk->defaultSink, "speakers");
  EXPECT_EQ(onDisk->streams, (std::vector<AudioMuteJournal::StreamRoute>{{1, "speakers"}, {2, "hdmi"}}));
  EXPECT_EQ(fs::status(journalPath.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Held already: nothing is asked of the server again.
  const int calls = routing->calls;
  EXPECT_TRUE(mute(*isolator));
  EXPECT_EQ(routing->calls, calls);

  restore(*isolator);
  EXPECT_FALSE(isolator->isMutedBySession());
  EXPECT_FALSE(isolator->activeJournal());
  EXPECT_EQ(routing->routes(), original);
  EXPECT_EQ(routing->defaultSink, "speakers");
  EXPECT_FALSE(routing->sinks.contains(ours));
  EXPECT_FALSE(fs::exists(journalPath));
}

TEST_F(AudioOutputIsolatorTest, RestoreMovesOnlyWhatIsStillOnOurSink) {
  auto isolator = makeIsolator();
  ASSERT_TRUE(mute(*isolator));
  routing->streams[4] = {ours, false};    // started during the session
  routing->streams[2].sink = "speakers";  // the owner moved it meanwhile
  routing->streams.erase(1);              // ended
  restore(*isolator);
  EXPECT_EQ(routing->routes(),
            (std::map<std::uint32_t, std::string>{{2, "speakers"}, {3, "speakers"}, {4, "speakers"}}));
  EXPECT_FALSE(routing->sinks.contains(ours));
}

TEST_F(AudioOutputIsolatorTest, RefusesWithoutChangingAnythingWhenItCannotBeUndone) {
  struct Case {
    const char* name;
    std::function<void(IsolationWorld&)> arrange;
  };
  const Case cases[] = {
      {"server gone", [](IsolationWorld& t) { t.routing->reachable = false; }},
      {"no boot id", [](IsolationWorld& t) { t.bootID.reset(); }},
      {"no default sink", [](IsolationWorld& t) { t.routing->defaultSink.clear(); }},
      {"default is already ours",
       [](IsolationWorld& t) {
         t.routing->sinks.insert(ours);
         t.routing->defaultSink = ours;
       }},
      {"journal folder cannot be made",
       [](IsolationWorld& t) { writeFile(t.folder.path() / "state", "a file, not a folder"); }},
      {"private sink refused", [](IsolationWorld& t) { t.routing->failCreate = true; }},
      {"default sink refused", [](IsolationWorld& t) { t.routing->failSetDefault = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolationWorld t;
    c.arrange(t);
    const auto sinksBefore = t.routing->sinks;
    const auto defaultBefore = t.routing->defaultSink;
    auto isolator = t.makeIsolator();
    EXPECT_FALSE(t.mute(*isolator));
    EXPECT_FALSE(isolator->isMutedBySession());
    EXPECT_EQ(t.routing->routes(), t.original);
    EXPECT_EQ(t.routing->sinks, sinksBefore);
    EXPECT_EQ(t.routing->defaultSink, defaultBefore);
    EXPECT_FALSE(fs::exists(t.journalPath));
  }
}

TEST_F(AudioOutputIsolatorTest, RestoreWithNothingHeldTouchesNeitherServerNorFile) {
  writeFile(journalPath, "left by someone else");
  auto isolator = makeIsolator();
  restore(*isolator);
  EXPECT_EQ(routing->calls, 0);
  EXPECT_TRUE(fs::exists(journalPath));
}

// A run that isolated and then died: its journal and the moved streams remain.
void leaveCrashedIsolation(IsolationWorld& t) {
  auto isolator = t.makeIsolator();
  ASSERT_TRUE(t.mute(*isolator));
  const auto journal = test::readFile(t.journalPath);
  auto crashed = *t.routing;
  isolator.reset();  // its own restore is undone below, as if it never ran
  *t.routing = crashed;
  t.routing->calls = 0;
  writeFile(t.journalPath, journal);
}

TEST_F(AudioOutputIsolatorTest, RecoversACrashedIsolationAtLaunchOnlyInTheSameBoot) {
  struct Case {
    const char* name;
    std::function<void(IsolationWorld&)> arrange;
    bool recovered;
  };
  const std::string otherBoot = "9d0b3e4a-0000-4000-8000-000000000000";
  const Case cases[] = {
      {"same boot", [](IsolationWorld& t) { leaveCrashedIsolation(t); }, true},
      {"same boot, server restarted since (our sink is gone)",
       [](IsolationWorld& t) {
         leaveCrashedIsolation(t);
         t.routing->sinks.erase(ours);
         t.routing->defaultSink = "hdmi";  // the server's own choice once our sink was gone
         for (const auto& [index, sink] : t.original) t.routing->streams[index].sink = sink;
       },
       true},
      {"another boot",
       [&](IsolationWorld& t) {
         leaveCrashedIsolation(t);
         t.bootID = otherBoot;
       },
       false},
      {"boot id unavailable",
       [](IsolationWorld& t) {
         leaveCrashedIsolation(t);
         t.bootID.reset();
       },
       false},
      {"not JSON", [](IsolationWorld& t) { writeFile(t.journalPath, "{\"bootID\": \"2f1c"); }, false},
      {"JSON of another shape",
       [](IsolationWorld& t) { writeFile(t.journalPath, R"({"bootID":1,"defaultSink":"speakers"})"); },
       false},
      {"empty sink name",
       [](IsolationWorld& t) {
         writeFile(t.journalPath,
                   R"({"bootID":")" + *t.bootID + R"(","defaultSink":"","streams":[],"mutedAt":0})");
       },
       false},
      {"8193 bytes", [](IsolationWorld& t) { writeFile(t.journalPath, std::string(8193, ' ')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolationWorld t;
    c.arrange(t);
    const auto routesBefore = t.routing->routes();
    auto isolator = t.makeIsolator();
    EXPECT_EQ(t.recover(*isolator), c.recovered);
    EXPECT_FALSE(fs::exists(t.journalPath));
    EXPECT_FALSE(isolator->isMutedBySession());
    if (c.recovered) {
      EXPECT_EQ(t.routing->routes(), t.original);
      EXPECT_EQ(t.routing->defaultSink, "speakers");
      EXPECT_FALSE(t.routing->sinks.contains(ours));
    } else {
      EXPECT_EQ(t.routing->routes(), routesBefore);
    }
  }
}

// At login the host may start before the sound server: the journal is the only
// record of where the sound belongs, so it stays until a restore has reached
// the server, which is asked again until it answers.
TEST_F(AudioOutputIsolatorTest, ARestoreThatFindsNoServerKeepsTheJournalAndRetriesUntilItAnswers) {
  struct Case {
    const char* name;
    std::function<void(IsolationWorld&, AudioOutputIsolator&)> restore;
  };
  const Case cases[] = {
      {"recovery at launch",
       [](IsolationWorld& t, AudioOutputIsolator& isolator) { EXPECT_FALSE(t.recover(isolator)); }},
      {"restore at session end",
       [](IsolationWorld& t, AudioOutputIsolator& isolator) {
         t.routing->reachable = true;
         ASSERT_TRUE(t.mute(isolator));
         t.routing->reachable = false;
         t.restore(isolator);
         EXPECT_FALSE(isolator.isMutedBySession());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolationWorld t;
    if (std::string(c.name) == "recovery at launch") leaveCrashedIsolation(t);
    t.routing->reachable = false;
    auto isolator = t.makeIsolator();
    c.restore(t, *isolator);
    const auto kept = AudioMuteJournal::decode(test::readFile(t.journalPath));
    ASSERT_TRUE(kept);
    EXPECT_EQ(isolator->pendingRestore(), kept);
    // Nothing new is isolated over a restore that is still owed.
    EXPECT_FALSE(t.mute(*isolator));

    t.queue.advance(core::seconds(AudioOutputIsolator::restoreRetrySeconds * 3));
    EXPECT_TRUE(fs::exists(t.journalPath));
    EXPECT_EQ(t.routing->defaultSink, ours);

    t.routing->reachable = true;
    t.queue.advance(core::seconds(AudioOutputIsolator::restoreRetrySeconds));
    EXPECT_EQ(t.routing->routes(), t.original);
    EXPECT_EQ(t.routing->defaultSink, "speakers");
    EXPECT_FALSE(t.routing->sinks.contains(ours));
    EXPECT_FALSE(fs::exists(t.journalPath));
    EXPECT_FALSE(isolator->pendingRestore());

    // Settled: the retry stops asking.
    const int calls = t.routing->calls;
    t.queue.advance(core::seconds(AudioOutputIsolator::restoreRetrySeconds * 5));
    EXPECT_EQ(t.routing->calls, calls);
    ASSERT_TRUE(t.mute(*isolator));
    t.restore(*isolator);
  }
}

TEST_F(AudioOutputIsolatorTest, RecoveryWithoutAJournalAsksNothing) {
  EXPECT_FALSE(recover(*makeIsolator()));
  EXPECT_EQ(routing->calls, 0);
}

// A sound server that answers only when the test lets it: each question
// waits at the gate (at most a few seconds, so that a caller that waits for
// it does not hang the test).
class GatedRouting final : public AudioOutputRouting {
 public:
  explicit GatedRouting(std::shared_ptr<FakeAudioOutputRouting> server) : server_(std::move(server)) {}

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Until a question waits at the gate, at most a few seconds.
  bool waitUntilAsked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return asked_; });
  }

  std::optional<Snapshot> snapshot() override {
    pass();
    return server_->snapshot();
  }
  bool createPrivateSink(const std::string& name, const std::string& description) override {
    pass();
    return server_->createPrivateSink(name, description);
  }
  bool removePrivateSink(const std::string& name) override {
    pass();
    return server_->removePrivateSink(name);
  }
  bool setDefaultSink(const std::string& name) override {
    pass();
    return server_->setDefaultSink(name);
  }
  std::size_t moveStreams(const std::vector<Move>& moves) override {
    pass();
    return server_->moveStreams(moves);
  }

 private:
  void pass() {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(3), [this] { return open_; });
  }

  std::shared_ptr<FakeAudioOutputRouting> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool open_ = false;
};

// Runs the main queue until `done` holds, for a few seconds at most.
bool runUntil(test::ManualMainQueue& queue, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    queue.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The sound server may take its time (each question up to its time-out): the
// isolator asks it on a thread of its own, and the main thread goes on.
TEST_F(AudioOutputIsolatorTest, TheMainThreadNeverWaitsForTheSoundServer) {
  auto gated = std::make_shared<GatedRouting>(routing);
  std::optional<bool> held;
  bool restored = false;
  {
    AudioOutputIsolator isolator(queue, gated, journalPath, [this] { return bootID; });
    isolator.muteForSession([&](bool answer) { held = answer; });
    ASSERT_TRUE(gated->waitUntilAsked());
    // Back on the main thread while the server has not answered yet.
    EXPECT_FALSE(held);
    EXPECT_EQ(routing->defaultSink, "speakers");
    isolator.restore([&] { restored = true; });
    EXPECT_FALSE(isolator.isMutedBySession());

    gated->open();
    ASSERT_TRUE(runUntil(queue, [&] { return restored; }));
    // In the order asked: isolated, then given back.
    EXPECT_EQ(held, true);
    EXPECT_FALSE(isolator.isMutedBySession());
    EXPECT_EQ(routing->routes(), original);
    EXPECT_EQ(routing->defaultSink, "speakers");
    EXPECT_FALSE(fs::exists(journalPath));

    held.reset();
    isolator.muteForSession([&](bool answer) { held = answer; });
    ASSERT_TRUE(runUntil(queue, [&] { return held.has_value(); }));
    EXPECT_TRUE(isolator.isMutedBySession());
    EXPECT_EQ(routing->defaultSink, ours);
  }
  // Going away, it gives the isolation back before its thread ends.
  EXPECT_EQ(routing->routes(), original);
  EXPECT_EQ(routing->defaultSink, "speakers");
  EXPECT_FALSE(fs::exists(journalPath));
}

TEST_F(AudioOutputIsolatorTest, GoingAwayGivesTheIsolationBack) {
  {
    auto isolator = makeIsolator();
    ASSERT_TRUE(mute(*isolator));
  }
  EXPECT_EQ(routing->routes(), original);
  EXPECT_EQ(routing->defaultSink, "speakers");
  EXPECT_FALSE(fs::exists(journalPath));
  // An answer posted for an isolator that is gone finds nobody.
  queue.runPending();
}

TEST(AudioOutputIsolatorPaths, JournalLivesInTheUsersStateFolder) {
  EXPECT_EQ(AudioOutputIsolator::journalPathFor("/state", "/home/u"),
            fs::path("/state/Kestrune/audio-mute-journal.json"));
  EXPECT_EQ(AudioOutputIsolator::journalPathFor("relative", "/home/u"),
            fs::path("/home/u/.local/state/Kestrune/audio-mute-journal.json"));
  EXPECT_EQ(AudioOutputIsolator::journalPathFor(nullptr, "/home/u"),
            fs::path("/home/u/.local/state/Kestrune/audio-mute-journal.json"));
  EXPECT_EQ(AudioOutputIsolator::journalPathFor(nullptr, nullptr), std::nullopt);
}

TEST(BootIdentity, ReadsOnlyTheKernelsIdForm) {
  EXPECT_EQ(BootIdentity::parse("9acc4abc-f9f5-4639-bd6b-028b6e895831\n"),
            "9acc4abc-f9f5-4639-bd6b-028b6e895831");
  for (const char* bad : {"", "9acc4abc-f9f5-4639-bd6b-028b6e89583", "9acc4abcxf9f5-4639-bd6b-028b6e895831",
                          "9acc4abc-f9f5-4639-bd6b-028b6e89583g"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(BootIdentity::parse(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrune
