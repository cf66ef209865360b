#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

  std::unique_ptr<AudioOutputIsolator> makeIsolator() {
    return std::make_unique<AudioOutputIsolator>(queue, routing, journalPath, [this] { return bootID; });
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
  ASSERT_TRUE(isolator->muteForSession());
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
  EXPECT_TRUE(isolator->muteForSession());
  EXPECT_EQ(routing->calls, calls);

  isolator->restore();
  EXPECT_FALSE(isolator->isMutedBySession());
  EXPECT_FALSE(isolator->activeJournal());
  EXPECT_EQ(routing->routes(), original);
  EXPECT_EQ(routing->defaultSink, "speakers");
  EXPECT_FALSE(routing->sinks.contains(ours));
  EXPECT_FALSE(fs::exists(journalPath));
}

TEST_F(AudioOutputIsolatorTest, RestoreMovesOnlyWhatIsStillOnOurSink) {
  auto isolator = makeIsolator();
  ASSERT_TRUE(isolator->muteForSession());
  routing->streams[4] = {ours, false};    // started during the session
  routing->streams[2].sink = "speakers";  // the owner moved it meanwhile
  routing->streams.erase(1);              // ended
  isolator->restore();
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
    EXPECT_FALSE(isolator->muteForSession());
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
  isolator->restore();
  EXPECT_EQ(routing->calls, 0);
  EXPECT_TRUE(fs::exists(journalPath));
}

// A run that isolated and then died: its journal and the moved streams remain.
void leaveCrashedIsolation(IsolationWorld& t) {
  auto isolator = t.makeIsolator();
  ASSERT_TRUE(isolator->muteForSession());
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
    EXPECT_EQ(isolator->recoverAtLaunch(), c.recovered);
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
       [](IsolationWorld&, AudioOutputIsolator& isolator) { EXPECT_FALSE(isolator.recoverAtLaunch()); }},
      {"restore at session end",
       [](IsolationWorld& t, AudioOutputIsolator& isolator) {
         t.routing->reachable = true;
         ASSERT_TRUE(isolator.muteForSession());
         t.routing->reachable = false;
         isolator.restore();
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
    EXPECT_FALSE(isolator->muteForSession());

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
    ASSERT_TRUE(isolator->muteForSession());
    isolator->restore();
  }
}

TEST_F(AudioOutputIsolatorTest, RecoveryWithoutAJournalAsksNothing) {
  EXPECT_FALSE(makeIsolator()->recoverAtLaunch());
  EXPECT_EQ(routing->calls, 0);
}

// The main queue as seen from another thread.
class ElsewhereQueue final : public core::MainQueue {
 public:
  explicit ElsewhereQueue(test::ManualMainQueue& queue) : queue_(queue) {}
  void post(Task task) override { queue_.post(std::move(task)); }
  core::TimerHandle postAfter(Duration d, Task task) override { return queue_.postAfter(d, std::move(task)); }
  core::TimerHandle scheduleRepeating(Duration d, Task task) override {
    return queue_.scheduleRepeating(d, std::move(task));
  }
  bool isCurrent() const override { return false; }
  TimePoint now() const override { return queue_.now(); }

 private:
  test::ManualMainQueue& queue_;
};

TEST_F(AudioOutputIsolatorTest, GoingAwayGivesTheIsolationBackOnTheMainThread) {
  {
    auto isolator = makeIsolator();
    ASSERT_TRUE(isolator->muteForSession());
  }
  EXPECT_EQ(routing->routes(), original);
  EXPECT_FALSE(fs::exists(journalPath));

  ElsewhereQueue elsewhere(queue);
  {
    AudioOutputIsolator isolator(elsewhere, routing, journalPath, [this] { return bootID; });
    ASSERT_TRUE(isolator.muteForSession());
  }
  EXPECT_EQ(routing->defaultSink, ours);  // not yet: it waits for the main thread
  queue.runPending();
  EXPECT_EQ(routing->routes(), original);
  EXPECT_EQ(routing->defaultSink, "speakers");
  EXPECT_FALSE(fs::exists(journalPath));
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
