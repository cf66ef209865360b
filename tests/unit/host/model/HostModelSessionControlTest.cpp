// The session holder's controls on fakes and the manual clock: which input
// reaches the input controller, the clipboard's answers and their order of
// checks, session options, and the input-source and curtain toggles.
#include <gtest/gtest.h>

#include "host/input/InputController.hpp"
#include "tests/support/fakes/FakeClipboard.hpp"
#include "tests/support/fakes/FakeDisplayBounds.hpp"
#include "tests/support/fakes/FakeInputEventPoster.hpp"
#include "tests/unit/host/model/HostModelMediaFixture.hpp"

namespace kestrune {
namespace {

using Kind = core::MessageKind;
using namespace std::chrono_literals;

// One text answers four refusals: clipboard switched off, no running capture, a request inside the
// 250 ms throttle, and one sent while another still waits. The text can't tell them apart, so the
// tests also look at the clipboard's counters and the remembered ids.
constexpr const char* notAllowed = "컴퓨터에서 클립보드 허용을 켜고 잠시 후 다시 시도하세요.";
// Sent when the request id is still among the last 32 remembered for the device, whatever the
// first request with that id came to.
constexpr const char* duplicate = "이미 처리한 클립보드 요청입니다.";
// The read's failure text. It covers an empty clipboard, a text above 8192 bytes, and an owner
// that has not answered when the time bound passes.
constexpr const char* nothingToCopy = "복사할 텍스트가 없거나 8KB를 초과했습니다.";
// The write's failure text. It also answers a missing text and one that is not valid UTF-8, so it
// does not prove that the length was the reason.
constexpr const char* tooLong = "텍스트는 8KB까지 보낼 수 있습니다.";

// Builds a well-formed UUID whose last group is n in upper-case hex: requestID(0xABC) ends in
// 000000000ABC. The prefix has 24 characters and the last group 12, so 36 and the terminating zero
// fill the buffer of 37.
std::string requestID(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "6F1C2D3E-4A5B-4C6D-8E9F-%012X", n);
  return text;
}

// Makes a valid UTF-8 text of exactly count bytes, mostly of three-byte characters, so a limit
// counted in characters would show. bytes(8192) is 2730 such characters (8190 bytes) and two
// letters; bytes(8193) is 2731 characters and no letter.
std::string bytes(std::size_t count) {
  std::string text;
  while (text.size() + 3 <= count) text += "한";
  while (text.size() < count) text += "a";
  return text;
}

// Adds a real InputController on a fake event poster to the media fixture, so a test can follow an
// input message from the model to the posted desktop event. The poster and the bounds belong to
// the fixture and not to the rig, and so outlive a change of rig.
struct SessionControl : test::MediaFixture {
  test::FakeInputEventPoster poster;
  test::FakeDisplayBounds bounds;

  // The controller goes into the rig before the base SetUp, which brings up the model from that
  // rig. Set afterwards, it would come too late for the model under test.
  void SetUp() override {
    bounds.displays[1] = DisplayBounds{0, 0, 1920, 1080};
    rig.input = std::make_shared<InputController>(poster, bounds);
    MediaFixture::SetUp();
  }

  // A new model on new fakes, for the next row of a table.
  void fresh() {
    // The old model goes first and its queued work is run while the old fakes are still in place.
    // Replacing the rig before that would let leftover tasks of one row reach the next row's
    // counters.
    model.reset();
    queue.runPending();
    rig = test::HostModelRig();
    // The new rig resets its own fakes, but the poster is not part of it and would keep the events
    // of the row before.
    poster.events.clear();
    SetUp();
  }

  // The smallest peer setup for clipboard and epoch-checked input. It is passed to stream() or
  // admitSessionHolder(), which apply it to the peer of the test.
  static void sessionV2(HostPeer& peer) { peer.supportsSessionFeatures = true; }

  // Hands the message to the model under the session holder's peer id, past the channel's own
  // receive path, and then runs what the model queued. Answers are in the channel's sent list on
  // return, unless the test holds them back.
  void send(const core::Message& message) {
    test::inside(*model).handleMessage(message, peerID);
    queue.runPending();
  }
  bool closed() const { return channel->closes > 0; }

  // Builds a pointer move to the middle of the screen that carries the running capture's
  // generation. With the generation always current, the epoch passed in is the one thing about the
  // event that a test varies.
  core::Message inputMessage(std::optional<std::uint32_t> epoch) {
    core::Message message(Kind::input);
    core::RemoteInput input(core::InputKind::move, rig.capture->currentGeneration);
    input.x = 0.5;
    input.y = 0.5;
    input.inputEpoch = epoch;
    message.input = input;
    return message;
  }

  // Both fields are optional so that a test can leave either out. An absent id closes the channel,
  // while an absent text in a write gets an ordinary failure answer.
  core::Message clipboard(Kind kind, std::optional<std::string> id, std::optional<std::string> text = {}) {
    core::Message message(kind);
    message.requestID = std::move(id);
    message.text = std::move(text);
    return message;
  }
  // Gives a default message when nothing was answered. Tests that must tell no answer from a
  // failed one therefore check the number of results as well.
  core::Message lastAnswer() const {
    const auto answers = sentOf(Kind::clipboardResult);
    return answers.empty() ? core::Message() : answers.back();
  }
};

// ---- input ------------------------------------------------------------------

TEST_F(SessionControl, InputReachesTheControllerOnlyThroughEveryGate) {
  struct Case {
    const char* name;
    bool sessionFeatures;
    bool allowControl;
    bool streaming;
    std::optional<int> epochOffset;  // none: no epoch in the event
    bool applied;
  };
  // The first row passes every gate and the refused rows each break one. The two older-peer rows
  // show that the epoch is checked for peers with session features alone: the same offset of -1 is
  // refused for one kind of peer and applied for the other.
  const Case cases[] = {
      {"session peer, current epoch", true, true, true, 0, true},
      {"session peer, old epoch", true, true, true, -1, false},
      {"session peer, no epoch", true, true, true, std::nullopt, false},
      {"older peer, no epoch", false, true, true, std::nullopt, true},
      {"older peer, stale epoch is not checked", false, true, true, -1, true},
      {"control off", true, false, true, 0, false},
      {"no running capture", true, true, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    model->setAllowControl(c.allowControl);
    const auto configure = [&](HostPeer& peer) { peer.supportsSessionFeatures = c.sessionFeatures; };
    if (c.streaming) {
      stream(configure);
    } else {
      admitSessionHolder(configure);
    }
    // The epoch is read after the session is set up, because an event is measured against the
    // model's epoch at the moment it arrives.
    std::optional<std::uint32_t> epoch;
    // An offset of -1 becomes 4294967295 in the cast, and unsigned addition wraps, so an epoch of
    // 5 gives 4. The sum is well defined even when the current epoch is 0.
    if (c.epochOffset) epoch = test::inside(*model).inputEpoch() + static_cast<std::uint32_t>(*c.epochOffset);
    // Counting from here keeps events posted during the setup out of the result.
    const auto before = poster.events.size();
    send(inputMessage(epoch));
    EXPECT_EQ(poster.events.size() > before, c.applied);
    EXPECT_FALSE(closed()) << "refused input never closes the channel";
  }
}

// An input message without its event is ignored and the channel stays open. Malformed clipboard
// requests and session options are treated more strictly and close it.
TEST_F(SessionControl, InputWithoutAnEventIsDropped) {
  stream(sessionV2);
  core::Message message(Kind::input);
  send(message);
  EXPECT_TRUE(poster.events.empty());
  EXPECT_FALSE(closed());
}

// The same stylus event goes to both peers, and just the pencil flag differs. Without it the click
// still arrives, stripped of pressure and tilt, so an unsupported pen goes on working as a
// pointer.
TEST_F(SessionControl, StylusFieldsReachOnlyPencilDevices) {
  for (const bool pencil : {true, false}) {
    SCOPED_TRACE(pencil ? "pencil-v1" : "no pencil");
    fresh();
    stream([&](HostPeer& peer) {
      peer.supportsSessionFeatures = true;
      peer.supportsPencil = pencil;
    });
    auto message = inputMessage(test::inside(*model).inputEpoch());
    message.input->kind = core::InputKind::leftDown;
    message.input->isStylus = true;
    message.input->pressure = 0.8;
    message.input->altitude = 0.0;
    message.input->azimuth = 0.0;
    send(message);
    ASSERT_FALSE(poster.events.empty());
    // One button press may post more than one event, so the last is taken as the press itself.
    const auto& down = poster.events.back();
    EXPECT_EQ(down.mouseType, MouseEventType::leftDown);
    EXPECT_EQ(down.tablet.has_value(), pencil) << "a plain pointer event without the pen's fields";
  }
}

// ---- clipboard ------------------------------------------------------------------

TEST_F(SessionControl, ClipboardRequestsWithoutSessionFeaturesOrAUuidCloseTheChannel) {
  // These requests break the protocol, so they end the channel instead of getting a failure
  // answer. The check comes before the clipboard is touched, as the zero counters show.
  struct Case {
    const char* name;
    bool sessionFeatures;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"older peer", false, requestID(1)},
      {"no request id", true, std::nullopt},
      {"not a UUID", true, std::string("request-1")},
      {"a UUID without hyphens", true, std::string("6F1C2D3E4A5B4C6D8E9F0A1B2C3D4E5F")},
  };
  for (const auto kind : {Kind::clipboardRead, Kind::clipboardWrite}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fresh();
      stream([&](HostPeer& peer) { peer.supportsSessionFeatures = c.sessionFeatures; });
      // Reads carry the text too, which keeps the message the same for both kinds; the peer's
      // feature flag or the id is what gets it refused.
      send(clipboard(kind, c.id, "hello"));
      EXPECT_TRUE(closed());
      EXPECT_TRUE(sentOf(Kind::clipboardResult).empty());
      EXPECT_EQ(rig.clipboard->reads + rig.clipboard->writes, 0);
    }
  }
}

TEST_F(SessionControl, ClipboardTransfersUpToTheByteBoundWithTheirTexts) {
  struct Case {
    const char* name;
    Kind kind;
    std::optional<std::string> onClipboard;
    std::optional<std::string> sent;
    bool refuseWrites;
    bool success;
    std::optional<std::string> text;
    std::optional<std::string> afterwards;
  };
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it. The text has four bytes, far
  // below the limit, so the encoding alone makes the write fail.
  const std::string invalid = "caf\xC3";
  // The pairs at 8192 and 8193 bytes pin the limit as inclusive in both directions. A failed write
  // leaves the old content in place, and a write the desktop refuses is reported as failed without
  // any text.
  const Case cases[] = {
      {"read 8192 bytes", Kind::clipboardRead, bytes(8192), {}, false, true, bytes(8192), bytes(8192)},
      {"read 8193 bytes", Kind::clipboardRead, bytes(8193), {}, false, false, nothingToCopy, bytes(8193)},
      {"read an empty clipboard", Kind::clipboardRead, {}, {}, false, false, nothingToCopy, {}},
      {"write 8192 bytes", Kind::clipboardWrite, "old", bytes(8192), false, true, {}, bytes(8192)},
      {"write 8193 bytes", Kind::clipboardWrite, "old", bytes(8193), false, false, tooLong, "old"},
      {"write invalid UTF-8", Kind::clipboardWrite, "old", invalid, false, false, tooLong, "old"},
      {"write without a text", Kind::clipboardWrite, "old", {}, false, false, tooLong, "old"},
      {"write refused by the desktop", Kind::clipboardWrite, "old", "new", true, false, {}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Set after fresh(), which replaces the rig and its clipboard with it.
    rig.clipboard->content = c.onClipboard;
    rig.clipboard->refuseWrites = c.refuseWrites;
    stream(sessionV2);
    send(clipboard(c.kind, requestID(7), c.sent));
    ASSERT_EQ(sentOf(Kind::clipboardResult).size(), 1u);
    const auto answer = lastAnswer();
    // The device matches an answer to its request by this id, so failures have to repeat it as
    // well.
    EXPECT_EQ(answer.requestID, requestID(7));
    EXPECT_EQ(answer.success, c.success);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(rig.clipboard->content, c.afterwards);
    EXPECT_FALSE(closed());
  }
}

// Each row breaks one condition and leaves the other met, and both get the same text. Since the id
// is not kept, the device can send the same request again once the cause is gone.
TEST_F(SessionControl, RefusedClipboardRequestsAreAnsweredWithoutTouchingTheClipboard) {
  struct Case {
    const char* name;
    bool allowClipboard;
    bool streaming;
  };
  for (const auto& c :
       {Case{"clipboard not allowed", false, true}, Case{"no running capture", true, false}}) {
    SCOPED_TRACE(c.name);
    fresh();
    model->setAllowClipboard(c.allowClipboard);
    if (c.streaming) {
      stream(sessionV2);
    } else {
      admitSessionHolder(sessionV2);
    }
    send(clipboard(Kind::clipboardRead, requestID(1)));
    EXPECT_EQ(lastAnswer().success, false);
    EXPECT_EQ(lastAnswer().text, notAllowed);
    EXPECT_EQ(rig.clipboard->reads, 0);
    EXPECT_TRUE(test::inside(*model).peers().at(peerID).clipboardIDs.empty())
        << "a refused request is not remembered";
  }
}

// Requests are served at 0 ms and 250 ms, and the one at 100 ms is refused. The clock is advanced
// by hand, so the limits are met to the millisecond.
TEST_F(SessionControl, ClipboardIsThrottledPerDeviceOnTheMonotonicClock) {
  stream(sessionV2);
  rig.clipboard->content = "text";
  send(clipboard(Kind::clipboardRead, requestID(1)));
  EXPECT_EQ(lastAnswer().success, true);

  queue.advance(100ms);
  send(clipboard(Kind::clipboardRead, requestID(2)));
  EXPECT_EQ(lastAnswer().text, notAllowed);
  EXPECT_EQ(rig.clipboard->reads, 1);
  EXPECT_EQ(test::inside(*model).peers().at(peerID).clipboardIDs.size(), 1u);

  // 100 ms and 150 ms make 250 ms since the served request. Had the refusal started the interval
  // anew, just 150 ms would have passed and this request would be refused too.
  queue.advance(150ms);
  send(clipboard(Kind::clipboardRead, requestID(2)));
  EXPECT_EQ(lastAnswer().success, true) << "0.25 s after the last served request, and the id was not kept";
}

// A clipboard whose owner hangs: the main queue stays free and the device
// has its answer when the bound passes.
using ClipboardExchange = SessionControl;

// Each row runs on one time line: request 1 at 0 ms, a refused request 2 at 300 ms, silence at 499
// ms, the failure answer for request 1 at 500 ms. The late answer then changes nothing, and
// request 3 is served at 750 ms.
TEST_F(ClipboardExchange, AClipboardThatNeverAnswersIsAnsweredAtTheBoundWithoutHoldingTheMainQueue) {
  struct Case {
    const char* name;
    Kind kind;
    std::optional<std::string> sent;
    std::optional<std::string> text;
  };
  // At the bound a read is answered like an empty clipboard, with a text, while a write reports
  // failure with none.
  for (const auto& c : {Case{"read", Kind::clipboardRead, {}, nothingToCopy},
                        Case{"write", Kind::clipboardWrite, "from the device", {}}}) {
    SCOPED_TRACE(c.name);
    fresh();
    rig.clipboard->content = "on the desktop";
    // The fake counts the request but keeps back its answer until releaseAnswers(), like an owner
    // that hangs.
    rig.clipboard->holdAnswers = true;
    stream(sessionV2);
    send(clipboard(c.kind, requestID(1), c.sent));
    EXPECT_EQ(rig.clipboard->reads + rig.clipboard->writes, 1);
    EXPECT_TRUE(sentOf(Kind::clipboardResult).empty());

    // Meanwhile the main queue serves the device: its input reaches the desktop.
    const auto before = poster.events.size();
    send(inputMessage(test::inside(*model).inputEpoch()));
    EXPECT_GT(poster.events.size(), before);

    // Past the throttle but still waiting: refused as too soon, not remembered,
    // and the clipboard is not asked again.
    queue.advance(300ms);
    send(clipboard(c.kind, requestID(2), c.sent));
    ASSERT_EQ(sentOf(Kind::clipboardResult).size(), 1u);
    EXPECT_EQ(lastAnswer().requestID, requestID(2));
    EXPECT_EQ(lastAnswer().text, notAllowed);
    EXPECT_EQ(rig.clipboard->reads + rig.clipboard->writes, 1);
    EXPECT_EQ(test::inside(*model).peers().at(peerID).clipboardIDs.size(), 1u);

    // 300 ms and 199 ms make 499 ms since request 1, one short of the bound. The refused request 2
    // has not moved that bound.
    queue.advance(199ms);
    EXPECT_EQ(sentOf(Kind::clipboardResult).size(), 1u) << "the bound has not passed";
    queue.advance(1ms);
    ASSERT_EQ(sentOf(Kind::clipboardResult).size(), 2u);
    EXPECT_EQ(lastAnswer().requestID, requestID(1));
    EXPECT_EQ(lastAnswer().success, false);
    EXPECT_EQ(lastAnswer().text, c.text);

    // The late answer is dropped; the next request is served.
    rig.clipboard->releaseAnswers();
    // Runs whatever the released answer put on the queue. Checked without this, a second result
    // for request 1 could still be waiting there unseen.
    queue.runPending();
    EXPECT_EQ(sentOf(Kind::clipboardResult).size(), 2u);
    rig.clipboard->holdAnswers = false;
    // Request 3 comes 250 ms after the time-out and 750 ms after request 1, so it clears the
    // throttle whichever of the two it is counted from.
    queue.advance(250ms);
    send(clipboard(c.kind, requestID(3), c.sent));
    ASSERT_EQ(sentOf(Kind::clipboardResult).size(), 3u);
    EXPECT_EQ(lastAnswer().requestID, requestID(3));
    EXPECT_EQ(lastAnswer().success, true) << lastAnswer().text.value_or("");
    EXPECT_FALSE(closed());
  }
}

// The answer comes at 100 ms, well inside the bound of 500 ms. A time-out that stayed armed would
// send a second result for the same id during the second that follows.
TEST_F(ClipboardExchange, AnAnswerBeforeTheBoundIsSentOnceWhenItComes) {
  stream(sessionV2);
  rig.clipboard->content = "on the desktop";
  rig.clipboard->holdAnswers = true;
  send(clipboard(Kind::clipboardRead, requestID(1)));
  queue.advance(100ms);
  EXPECT_TRUE(sentOf(Kind::clipboardResult).empty());
  rig.clipboard->releaseAnswers();
  queue.runPending();
  ASSERT_EQ(sentOf(Kind::clipboardResult).size(), 1u);
  EXPECT_EQ(lastAnswer().success, true);
  EXPECT_EQ(lastAnswer().text, "on the desktop");
  queue.advance(1s);
  EXPECT_EQ(sentOf(Kind::clipboardResult).size(), 1u) << "the bound passing adds nothing";
  // Answered, the request no longer holds the next one back.
  send(clipboard(Kind::clipboardRead, requestID(2)));
  // Answers are still held, so request 2 shows up as the single held entry; the released answer of
  // request 1 is no longer in the list.
  EXPECT_EQ(rig.clipboard->held.size(), 1u) << "the clipboard is asked again";
}

TEST_F(SessionControl, RequestIdsAreRememberedAsReceivedForTheLast32) {
  stream(sessionV2);
  rig.clipboard->content = "text";
  // Each call first waits out the throttle of 250 ms, so an answer here depends on the id and the
  // clipboard's content alone.
  auto ask = [&](const std::string& id) {
    queue.advance(250ms);
    send(clipboard(Kind::clipboardRead, id));
    return lastAnswer();
  };
  EXPECT_EQ(ask(requestID(0xABC)).success, true);
  EXPECT_EQ(ask(requestID(0xABC)).text, duplicate);
  // Written in lower case it is another request.
  std::string lower = requestID(0xABC);
  // Only the hex letters change, so ...000000000ABC becomes ...000000000abc. As a UUID it is the
  // same value, but ids are compared as text.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(ask(lower).success, true);

  // A request that fails below the bookkeeping is still remembered.
  rig.clipboard->content.reset();
  EXPECT_EQ(ask(requestID(100)).text, nothingToCopy);
  // The clipboard is still empty, yet the text is now the duplicate's: the id is looked up before
  // the clipboard's content matters.
  EXPECT_EQ(ask(requestID(100)).text, duplicate);
  rig.clipboard->content = "text";

  // 32 remembered: three above and 29 more; the 33rd pushes the oldest out.
  for (int n = 200; n < 229; ++n) ASSERT_EQ(ask(requestID(n)).success, true);
  // The three are ABC, its lower-case form and requestID(100); the loop adds 200 to 228, which is
  // 29 more.
  EXPECT_EQ(test::inside(*model).peers().at(peerID).clipboardIDs.size(), 32u);
  // Being asked for again does not renew an id. ABC is looked up here and is still the one that
  // requestID(229) pushes out, so the order is that of first receipt.
  EXPECT_EQ(ask(requestID(0xABC)).text, duplicate);
  EXPECT_EQ(ask(requestID(229)).success, true);
  EXPECT_EQ(ask(requestID(0xABC)).success, true) << "the oldest id was forgotten";
}

// ---- session options -----------------------------------------------------------

core::Message sessionOptions() {
  // A message that passes all checks for a peer with session features and adaptive video. Tests
  // change one field at a time, so a refusal has a single cause.
  core::Message message(Kind::sessionOptions);
  message.preferences = core::VideoPreferences::defaultPreferences();
  message.audioEnabled = false;
  message.requestID = requestID(5);
  return message;
}

TEST_F(SessionControl, MalformedSessionOptionsCloseTheChannel) {
  struct Case {
    const char* name;
    bool sessionFeatures;
    // Spoils the valid message in one place. The older peer's row leaves it as it is, since there
    // the peer itself is the reason.
    std::function<void(core::Message&)> change;
  };
  const Case cases[] = {
      {"older peer", false, [](core::Message&) {}},
      {"no preferences", true, [](core::Message& m) { m.preferences.reset(); }},
      {"no audioEnabled", true, [](core::Message& m) { m.audioEnabled.reset(); }},
      {"no request id", true, [](core::Message& m) { m.requestID.reset(); }},
      {"request id not a UUID", true, [](core::Message& m) { m.requestID = "5"; }},
      {"viewport too small", true,
       [](core::Message& m) {
         m.viewport = core::PixelSize{1, 720};
       }},
      {"viewport too large", true,
       [](core::Message& m) {
         m.viewport = core::PixelSize{1280, 8193};
       }},
      {"33 capabilities", true,
       [](core::Message& m) { m.capabilities = std::vector<std::string>(33, "hevc-v1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // No stream is started. The next test shows that valid options are accepted at this stage, so
    // the closing comes from the spoiled field or the older peer.
    admitSessionHolder([&](HostPeer& peer) {
      peer.supportsSessionFeatures = c.sessionFeatures;
      peer.supportsAdaptiveVideo = c.sessionFeatures;
    });
    auto message = sessionOptions();
    c.change(message);
    send(message);
    EXPECT_TRUE(closed());
    EXPECT_TRUE(sentOf(Kind::sessionState).empty());
  }
}

TEST_F(SessionControl, SessionOptionsBeforeStartAnswerWithoutRequestingMedia) {
  // The answer reports audio as enabled when the device asks for it and the owner allows it, so
  // the owner's side is switched on first.
  model->setAllowSystemAudio(true);
  admitSessionHolder(adaptive);
  auto message = sessionOptions();
  message.audioEnabled = true;
  message.viewport = core::PixelSize{1024, 768};
  send(message);
  EXPECT_FALSE(closed());
  // The wishes are stored with the peer for a later start. Neither a capture start nor a pending
  // media request may come of them while no stream runs.
  EXPECT_TRUE(rig.capture->starts.empty());
  EXPECT_FALSE(test::inside(*model).pendingMedia());
  EXPECT_TRUE(test::inside(*model).peers().at(peerID).wantsAudio);
  ASSERT_EQ(sentOf(Kind::sessionState).size(), 1u);
  const auto state = sentOf(Kind::sessionState).back();
  EXPECT_EQ(state.requestID, requestID(5));
  EXPECT_EQ(state.audioEnabled, true);
  EXPECT_EQ(state.clipboardAllowed, true);
}

TEST_F(SessionControl, SessionOptionsDuringAStreamRequestItAgain) {
  stream(adaptive);
  // Every new media request raises this number, so a larger one after the message shows that the
  // options led to a request.
  const auto revision = test::inside(*model).mediaRevision();
  auto message = sessionOptions();
  message.viewport = core::PixelSize{1024, 768};
  send(message);
  EXPECT_FALSE(closed());
  EXPECT_GT(test::inside(*model).mediaRevision(), revision);
  // The media task may already have taken the request up.
  const auto& requested = test::inside(*model).pendingMedia() ? test::inside(*model).pendingMedia()
                                                              : test::inside(*model).currentMedia();
  ASSERT_TRUE(requested);
  // The request found must be the newest one. An older request still in its place would carry a
  // lower revision and the old viewport.
  EXPECT_EQ(requested->revision, test::inside(*model).mediaRevision());
  EXPECT_EQ(requested->viewport, (core::PixelSize{1024, 768}));
  EXPECT_EQ(sentOf(Kind::sessionState).size(), 1u);
}

// ---- input source --------------------------------------------------------------

TEST_F(SessionControl, InputSourceToggleSwitchesOnlyWhenControlIsAllowed) {
  struct Case {
    const char* name;
    bool imeSync;
    bool allowControl;
    bool permission;
    bool streaming;
    bool toggled;
  };
  // One switch is off in each refused row. Such a toggle is still answered with the unchanged
  // source, so the device's indicator stays right, and the channel stays open.
  const Case cases[] = {
      {"allowed", true, true, true, true, true},
      {"control off", true, false, true, true, false},
      {"no control permission", true, true, false, true, false},
      {"no running capture", true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The fake starts on a Latin layout and names the source a toggle would select, so the
    // reported id alone tells whether the switch took place.
    rig.inputSources->selected = InputSourceSnapshot::of("xkb:us::eng");
    rig.inputSources->toggled = InputSourceSnapshot::of("hangul");
    rig.permissions->control = c.permission;
    // The model works from the permissions it last read; changing the fake has no effect on it
    // until this call.
    test::inside(*model).refreshPermissions();
    model->setAllowControl(c.allowControl);
    const auto configure = [&](HostPeer& peer) {
      peer.supportsSessionFeatures = true;
      peer.supportsIMESync = c.imeSync;
    };
    if (c.streaming) {
      stream(configure);
    } else {
      admitSessionHolder(configure);
    }
    send(core::Message(Kind::inputSourceToggle));
    EXPECT_EQ(rig.inputSources->toggles, c.toggled ? 1 : 0);
    const auto states = sentOf(Kind::inputSourceState);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].inputSourceID, c.toggled ? "hangul" : "xkb:us::eng");
    EXPECT_EQ(states[0].inputSourceIsKorean, c.toggled);
  }
}

// sessionV2 sets session features but not IME sync. A device that did not announce the feature may
// not use its message, so the channel closes before a toggle.
TEST_F(SessionControl, InputSourceToggleWithoutImeSyncClosesTheChannel) {
  stream(sessionV2);
  send(core::Message(Kind::inputSourceToggle));
  EXPECT_TRUE(closed());
  EXPECT_EQ(rig.inputSources->toggles, 0);
}

// ---- curtain ---------------------------------------------------------------------

TEST_F(SessionControl, CurtainToggle) {
  // up and wanted describe the state before the message and the message itself; closes, upAfter
  // and activates describe the outcome. Activation is kept apart from upAfter because a controller
  // can be asked and still refuse.
  struct Case {
    const char* name;
    bool curtainCapability;
    bool allowCurtain;
    bool streaming;
    bool up;                     // the curtain before the toggle
    std::optional<bool> wanted;  // the message's curtainEnabled
    bool refuse;
    bool closes;
    bool upAfter;
    bool activates;
  };
  // A message without a wish flips the curtain, and one with a wish sets it. In the refusing row
  // the activation is recorded but the curtain stays down, and the device is told so by a normal
  // state message.
  const Case cases[] = {
      {"raises", true, true, true, false, true, false, false, true, true},
      {"flips up without a wish", true, true, true, false, std::nullopt, false, false, true, true},
      {"flips down without a wish", true, true, true, true, std::nullopt, false, false, false, false},
      {"lowers", true, true, true, true, false, false, false, false, false},
      {"not allowed lifts it", true, false, true, false, true, false, false, false, false},
      {"no running capture only reports", true, true, false, false, true, false, false, false, false},
      {"the controller refuses", true, true, true, false, true, true, false, false, true},
      {"no curtain capability", false, true, true, false, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Allowed at first in every row, so that rows starting with a raised curtain can raise it. The
    // row's own setting follows once the starting state is reached.
    model->setAllowCurtain(true);
    const auto configure = [&](HostPeer& peer) {
      peer.supportsSessionFeatures = true;
      peer.supportsCurtain = c.curtainCapability;
    };
    if (c.streaming) {
      stream(configure);
    } else {
      admitSessionHolder(configure);
    }
    if (c.up) {
      core::Message raise(Kind::curtainToggle);
      raise.curtainEnabled = true;
      send(raise);
      ASSERT_TRUE(model->curtainEnabled());
      // Removes the activation made for the setup. Otherwise the lowering rows would appear to
      // have raised the curtain.
      rig.curtain->activations.clear();
      channel->sent.clear();
    }
    model->setAllowCurtain(c.allowCurtain);
    // Changing the setting may itself send a state to the device. It is cleared so that the single
    // state checked below answers the toggle.
    channel->sent.clear();
    // Set this late so that the setup's own raise is not refused.
    rig.curtain->refuse = c.refuse;
    rig.capture->exclusions.clear();
    core::Message message(Kind::curtainToggle);
    message.curtainEnabled = c.wanted;
    send(message);
    EXPECT_EQ(closed(), c.closes);
    EXPECT_EQ(model->curtainEnabled(), c.upAfter);
    EXPECT_EQ(rig.curtain->active, c.upAfter);
    EXPECT_EQ(!rig.curtain->activations.empty(), c.activates);
    if (c.activates) {
      EXPECT_EQ(rig.curtain->activations.back(), std::optional<std::uint32_t>(1));
    }
    // One raise makes one update of the excluded windows, with window 7, the one the fake curtain
    // reports.
    if (c.upAfter) {
      EXPECT_EQ(rig.capture->exclusions, (std::vector<std::set<std::uint32_t>>{{7}}))
          << "the curtain's windows are left out of the stream";
    }
    if (!c.closes) {
      const auto states = sentOf(Kind::curtainState);
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].curtainEnabled, c.upAfter);
      EXPECT_EQ(states[0].curtainAllowed, c.allowCurtain);
    }
  }
}

// A desktop with no curtain (Wayland) reports it as not allowed and never
// raises it, whatever the owner's setting.
TEST_F(SessionControl, ADesktopWithoutACurtainNeverAllowsIt) {
  // The fixture has already built a model with a curtain. fresh() can't be used here, since it
  // would put a new curtain into the rig; the null has to go in between the new rig and SetUp().
  model.reset();
  queue.runPending();
  rig = test::HostModelRig();
  rig.curtain = nullptr;
  SetUp();
  model->setAllowCurtain(true);
  stream([](HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.supportsCurtain = true;
  });
  channel->sent.clear();
  core::Message raise(Kind::curtainToggle);
  raise.curtainEnabled = true;
  send(raise);
  // The peer announced the capability, so its request is in order and is answered; only the
  // desktop can't fulfil it.
  EXPECT_FALSE(closed());
  EXPECT_FALSE(model->curtainEnabled());
  const auto states = sentOf(Kind::curtainState);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].curtainAllowed, false);
  EXPECT_EQ(states[0].curtainEnabled, false);
}

// The run a curtain is up for never shows it: a start for another display
// moves the curtain there and leaves its windows out of the new run, and
// once the device lowers it the stream and later runs show everything.
TEST_F(SessionControl, EveryCaptureStartWhileTheCurtainIsUpLeavesItsWindowsOut) {
  // Follows three runs: display 1 before the curtain, display 2 with it up, and display 1 after it
  // is lowered. The windows to leave out show in two places, the request that starts a run and the
  // updates to a run already going.
  model->setAllowCurtain(true);
  stream([](HostPeer& peer) {
    peer.supportsSessionFeatures = true;
    peer.supportsCurtain = true;
  });
  EXPECT_TRUE(rig.capture->starts.back().excludedWindows.empty());
  core::Message raise(Kind::curtainToggle);
  raise.curtainEnabled = true;
  send(raise);
  ASSERT_TRUE(model->curtainEnabled());
  ASSERT_EQ(rig.curtain->activations.size(), 1u);

  // The start for display 2 is handed straight to the model, and runTask() carries out the media
  // task it queued.
  test::inside(*model).handleStart(peerID, startMessage(2));
  runTask();
  EXPECT_EQ(rig.curtain->activations.back(), std::optional<std::uint32_t>(2));
  EXPECT_EQ(rig.capture->starts.back().display, 2u);
  // The exclusion is part of the start request. Sent just as an update afterwards, it would let
  // the first frames of the new run show the curtain.
  EXPECT_EQ(rig.capture->starts.back().excludedWindows, (std::set<std::uint32_t>{7}));
  EXPECT_EQ(rig.capture->exclusions.back(), (std::set<std::uint32_t>{7}));
  EXPECT_TRUE(model->curtainEnabled());

  core::Message lower(Kind::curtainToggle);
  lower.curtainEnabled = false;
  send(lower);
  EXPECT_FALSE(rig.curtain->active);
  // Lowering sends an empty set to the running capture, which takes back the earlier exclusion
  // without a restart.
  EXPECT_EQ(rig.capture->exclusions.back(), std::set<std::uint32_t>{});
  test::inside(*model).handleStart(peerID, startMessage(1));
  runTask();
  EXPECT_TRUE(rig.capture->starts.back().excludedWindows.empty());
}

}  // namespace
}  // namespace kestrune
