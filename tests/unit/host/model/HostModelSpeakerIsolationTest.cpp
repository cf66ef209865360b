// The speaker isolation as the model drives it: taken when the stream is
// announced with sound, given back on every way the sound stops, and
// recovered at launch after a crash.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/audio/AudioOutputIsolator.hpp"
#include "tests/support/fakes/FakeAudioOutputRouting.hpp"
#include "tests/unit/host/model/HostModelMediaFixture.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
constexpr const char* ours = AudioOutputIsolator::isolationSink;

struct JournalFolder {
  JournalFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-model-isolation-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~JournalFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

struct SpeakerIsolation : test::MediaFixture {
  JournalFolder folder;
  fs::path journalPath = folder.path / "Kestrune" / AudioOutputIsolator::journalFileName;
  std::string bootID = "2f1c63d2-5b0e-4a53-9a7e-0c3c1c6b8e01";
  std::shared_ptr<test::FakeAudioOutputRouting> routing = std::make_shared<test::FakeAudioOutputRouting>();
  const std::map<std::uint32_t, std::string> original{{1, "speakers"}, {2, "speakers"}};

  void customize(HostModel::Parameters& parameters) override {
    routing->sinks = {"speakers"};
    routing->defaultSink = "speakers";
    routing->streams = {{1, {"speakers", false}}, {2, {"speakers", false}}};
    arrangeBeforeLaunch();
    // Each job at once on the calling thread; answers come through the queue.
    parameters.audioIsolator = std::make_shared<AudioOutputIsolator>(
        queue, routing, journalPath, [this] { return bootID; }, [](core::JobThread::Job job) { job.run(); });
  }
  virtual void arrangeBeforeLaunch() {}

  static void withSound(HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.wantsAudio = true;
  }
  // Speaker mute and sound forwarding on, a session streaming with sound.
  int sessions = 0;
  // Each session from its own address, so earlier ones never count against the admission.
  void admitFresh(const std::function<void(HostPeer&)>& configure) {
    peerID = admit(channel, configure, "192.168.1." + std::to_string(40 + sessions++));
  }
  void streamWithSound() {
    model->setMuteSpeakerDuringAudio(true);
    model->setAllowSystemAudio(true);
    admitFresh(withSound);
    test::inside(*model).handleStart(peerID, startMessage());
    runTask(false);
  }
  bool isolated() const { return routing->defaultSink == ours && fs::exists(journalPath); }
  void expectRestored() const {
    EXPECT_EQ(routing->routes(), original);
    EXPECT_EQ(routing->defaultSink, "speakers");
    EXPECT_FALSE(routing->sinks.contains(ours));
    EXPECT_FALSE(fs::exists(journalPath));
    EXPECT_FALSE(model->audioIsolator()->isMutedBySession());
  }
};

TEST_F(SpeakerIsolation, IsTakenWhenTheStreamIsAnnouncedAndOnlyThen) {
  streamWithSound();
  // Started, but the stream is not announced yet: the speakers still play.
  EXPECT_FALSE(isolated());
  rig.capture->outputs.configuration(configuration());
  ASSERT_TRUE(test::inside(*model).mediaReady());
  EXPECT_TRUE(isolated());
  EXPECT_EQ(routing->routes(), (std::map<std::uint32_t, std::string>{{1, ours}, {2, ours}}));
}

// A recording that began before the speakers were switched would change
// sinks in its first moments: the run's sound is held from its start and let
// go only once the isolation has answered.
TEST_F(SpeakerIsolation, TheSoundRecordsOnlyOnceTheSpeakersAreSwitched) {
  std::vector<std::pair<bool, bool>> holds;  // (held, isolated then)
  rig.capture->onHoldSound = [&](bool held) { holds.emplace_back(held, isolated()); };
  streamWithSound();
  ASSERT_EQ(rig.capture->starts.size(), 1u);
  EXPECT_TRUE(rig.capture->soundHeld) << "the run started with its sound held";
  rig.capture->outputs.configuration(configuration());
  EXPECT_TRUE(rig.capture->soundHeld) << "let go before the isolation answered";
  queue.runPending();
  EXPECT_FALSE(rig.capture->soundHeld);
  ASSERT_FALSE(holds.empty());
  EXPECT_EQ(holds.back(), std::make_pair(false, true)) << "let go only with the speakers switched";

  // Isolated already, the next run (a new viewport) records at once.
  test::inside(*model).handleStart(peerID, startMessage(1, {800, 600}));
  runTask(false);
  ASSERT_EQ(rig.capture->starts.size(), 2u);
  EXPECT_FALSE(rig.capture->soundHeld);

  // A refused isolation lets the sound go as well: the speakers play it.
  model->endSession();
  queue.runPending();
  rig.capture->finishStops();
  routing->failSetDefault = true;
  streamWithSound();
  EXPECT_TRUE(rig.capture->soundHeld);
  rig.capture->outputs.configuration(configuration());
  queue.runPending();
  EXPECT_FALSE(isolated());
  EXPECT_FALSE(rig.capture->soundHeld);
}

TEST_F(SpeakerIsolation, IsNotTakenWhenTheSessionHasNoSound) {
  struct Case {
    const char* name;
    bool muteSetting;
    bool systemAudio;
    bool wantsAudio;
  };
  for (const Case& c :
       {Case{"mute setting off", false, true, true}, Case{"sound forwarding off", true, false, true},
        Case{"device asked for no sound", true, true, false}}) {
    SCOPED_TRACE(c.name);
    model->endSession();
    queue.runPending();
    rig.capture->finishStops();
    model->setMuteSpeakerDuringAudio(c.muteSetting);
    model->setAllowSystemAudio(c.systemAudio);
    admitFresh([&](HostPeer& peer) {
      peer.supportsSessionFeatures = true;
      peer.wantsAudio = c.wantsAudio;
    });
    test::inside(*model).handleStart(peerID, startMessage());
    runTask();
    EXPECT_FALSE(isolated());
    EXPECT_FALSE(rig.capture->soundHeld) << "nothing to wait for";
    EXPECT_EQ(routing->routes(), original);
  }
}

TEST_F(SpeakerIsolation, IsGivenBackOnEveryWayTheSoundStops) {
  struct Case {
    const char* name;
    std::function<void(SpeakerIsolation&)> stopSound;
  };
  const Case cases[] = {
      {"sound forwarding switched off", [](SpeakerIsolation& t) { t.model->setAllowSystemAudio(false); }},
      {"speaker mute switched off", [](SpeakerIsolation& t) { t.model->setMuteSpeakerDuringAudio(false); }},
      {"session ended", [](SpeakerIsolation& t) { t.model->endSession(); }},
      {"the next capture start failed",
       [](SpeakerIsolation& t) {
         test::inside(*t.model).handleStart(t.peerID, t.startMessage(2));
         t.queue.runPending();
         t.rig.capture->finishStops();
         t.queue.runPending();
         t.rig.capture->finishStart(std::string("화면을 캡처할 수 없습니다."));
         t.queue.runPending();
         EXPECT_TRUE(t.model->hasActiveSession());  // the session stays open
       }},
      // Last: nothing can connect afterwards.
      {"serving stopped", [](SpeakerIsolation& t) { t.model->stop(true, std::nullopt, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->endSession();
    queue.runPending();
    rig.capture->finishStops();
    streamWithSound();
    rig.capture->outputs.configuration(configuration());
    ASSERT_TRUE(isolated());
    c.stopSound(*this);
    expectRestored();
  }
}

// A run that crashed while isolated left its journal and the moved streams.
struct SpeakerIsolationAfterACrash : SpeakerIsolation {
  void arrangeBeforeLaunch() override {
    AudioOutputIsolator crashed(
        queue, routing, journalPath, [this] { return bootID; }, [](core::JobThread::Job job) { job.run(); });
    crashed.muteForSession();
    std::stringstream text;
    text << std::ifstream(journalPath).rdbuf();
    auto left = *routing;
    crashed.restore();
    *routing = left;
    std::ofstream(journalPath) << text.str();
    ASSERT_EQ(routing->defaultSink, ours);
  }
};

TEST_F(SpeakerIsolationAfterACrash, TheLaunchPutsTheSoundBack) {
  expectRestored();
}

}  // namespace
}  // namespace kestrune
