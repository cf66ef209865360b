/*
 * Lets a test play the surroundings of a host model: fakes note the calls they get in public
 * fields, and the test sets their answers and triggers their events. Work that ends later, such as
 * a capture start, a capture stop or a probe, waits in a pending list until the test completes it.
 * HostModelRig holds the fakes and wires them into the model's parameters. The curtain, the input
 * sources and the capture can also write to one journal, which shows the order of calls across
 * them.
 */
#pragma once

// Recording stand-ins for every component the host model is given, so that a
// model can be built on the manual main queue with no desktop, bus or network.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/FakeClipboard.hpp"

namespace kestrune::test {

// The values are the present state and the writes are the history: setting one key twice leaves
// one value and two writes. Values a test puts straight into the map count as stored but not as
// written.
class FakeSettingsStore final : public SettingsStore {
 public:
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, bool, std::less<>> values;
  std::vector<std::pair<std::string, bool>> writes;

  bool hasValue(std::string_view key) const override { return values.find(key) != values.end(); }
  std::optional<bool> boolValue(std::string_view key) const override {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void setBool(std::string_view key, bool value) override {
    values[std::string(key)] = value;
    writes.emplace_back(std::string(key), value);
  }
};

// A listener whose life the test drives: report() delivers a state, offer()
// a connection. Cancelling reports nothing until the test says so, unless
// `reportCancelOnCancel` is set.
class FakeNetworkListener final : public NetworkListener {
 public:
  // Replaced by the requested port when ListenerLog makes the listener; the default serves a
  // listener that a test makes itself.
  std::uint16_t boundPort = 52781;
  bool started = false;
  bool cancelled = false;
  bool reportCancelOnCancel = false;

  void start() override { started = true; }
  void cancel() override {
    cancelled = true;
    if (reportCancelOnCancel) report(State::cancelled);
  }
  std::optional<std::uint16_t> port() const override {
    // There is no port before start(). Cancelling does not reset started, so a cancelled listener
    // still reports its port.
    if (!started) return std::nullopt;
    return boundPort;
  }
  void report(State state) {
    // Called through a copy, so the handler may replace or clear stateHandler while it runs.
    auto handler = stateHandler;
    if (handler) handler(state);
  }
  bool offer(IncomingConnection connection) {
    auto handler = connectionHandler;
    // False tells the test that no handler was set; the connection is then dropped.
    if (!handler) return false;
    handler(std::move(connection));
    return true;
  }
};

// Remembers every listener the model asked for, with the key table it gave.
struct ListenerLog {
  std::vector<std::shared_ptr<FakeNetworkListener>> made;
  std::vector<std::map<core::Uuid, core::Bytes>> keyTables;
  std::vector<std::pair<std::uint16_t, bool>> binds;  // port, loopback only
  bool refuse = false;

  HostModel::ListenerMaker maker();
  // Null until a listener has been made; refused attempts do not count.
  std::shared_ptr<FakeNetworkListener> last() const { return made.empty() ? nullptr : made.back(); }
};

// Records starts and stops without mapping anything. A status reaches the model when the test
// calls report(), and stop() leaves releasing alone, so a test that needs a release under way sets
// that itself.
class FakePortMapper final : public DirectPortMapping {
 public:
  std::vector<std::uint16_t> starts;
  int stops = 0;
  // The delete a stop sent is still on its way to the router.
  bool releasing = false;
  void start(std::uint16_t port) override { starts.push_back(port); }
  void stop() override { ++stops; }
  bool isReleasing() const override { return releasing; }
  void report(const DirectMappingStatus& status) {
    auto handler = onChange;
    if (handler) handler(status);
  }
};

// Keeps the URL and candidate provider of the latest start and ignores the id and the devices. A
// start reports no state, so the test has to call onStateChange to play progress.
class FakeSignalingResponder final : public P2PSignalingResponding {
 public:
  int starts = 0;
  std::vector<bool> stops;
  std::string lastURL;
  SignalingCandidateProvider lastCandidates;
  void start(const core::Uuid&, const std::vector<core::TrustedDevice>&, const std::string& url,
             SignalingCandidateProvider candidates) override {
    ++starts;
    lastURL = url;
    lastCandidates = std::move(candidates);
  }
  void stop(bool notify) override {
    stops.push_back(notify);
    // A notifying stop reports the disabled state before it returns; a quiet one is only recorded,
    // as false.
    if (notify && onStateChange) onStateChange(P2PSignalingState::disabled());
  }
};

// Each update adds one entry to updates and one to forces, so the same index in both belongs to
// the same call. The other arguments of update() are dropped, whereas rotateKey() keeps all of its
// own for the test to compare.
class FakePresencePublisher final : public HostPresencePublishing {
 public:
  std::vector<PresenceSnapshot> updates;
  std::vector<bool> forces;
  // One entry for each stop; an empty one is a stop that was given no final snapshot.
  std::vector<std::optional<PresenceSnapshot>> stops;
  void update(const std::string&, const core::Bytes&, const core::Uuid&,
              const std::vector<core::TrustedDevice>&, const PresenceSnapshot& snapshot,
              bool force) override {
    updates.push_back(snapshot);
    forces.push_back(force);
  }
  void stop(const std::optional<PresenceSnapshot>& finalSnapshot) override { stops.push_back(finalSnapshot); }
  // Set by tests: a final record is still under way.
  bool sendingFinalRecord = false;
  bool isSendingFinalRecord() const override { return sendingFinalRecord; }

  struct Rotation {
    std::string baseURL;
    core::Bytes masterSecret;
    core::Uuid hostID;
    std::vector<core::TrustedDevice> devices;
    PresenceSnapshot snapshot;
    bool stayOffline = false;
  };
  std::vector<Rotation> rotations;
  void rotateKey(const std::string& baseURL, const core::Bytes& masterSecret, const core::Uuid& hostID,
                 const std::vector<core::TrustedDevice>& devices, const PresenceSnapshot& snapshot,
                 bool stayOffline) override {
    rotations.push_back({baseURL, masterSecret, hostID, devices, snapshot, stayOffline});
  }
};

// A curtain that goes up when asked, unless refuse is set. Activations are recorded even when
// refused, together with the display asked for, which may be empty.
class FakeCurtain final : public MonitorCurtainControlling {
 public:
  bool active = false;
  std::vector<bool> deactivations;
  bool refuse = false;
  std::vector<std::optional<std::uint32_t>> activations;
  bool activate(std::optional<std::uint32_t> display) override {
    activations.push_back(display);
    // Assigns and returns the same value. A refusal therefore also takes down a curtain that was
    // already active.
    return active = !refuse;
  }
  // Not owned, and null means that nothing is journaled. The list must outlive its use here.
  std::vector<std::string>* journal = nullptr;
  void deactivate(bool notify) override {
    active = false;
    deactivations.push_back(notify);
    if (journal) journal->push_back("curtain.deactivate");
  }
  bool isActive() const override { return active; }
  std::set<std::uint32_t> windowNumbers() const override {
    // One fixed number while active and none otherwise, so a test can look for 7 among the windows
    // excluded from capture.
    return active ? std::set<std::uint32_t>{7} : std::set<std::uint32_t>{};
  }
};

// Input sources without a desktop. Neither a toggle nor startObserving() calls the handler; a test
// that wants a change reported calls it directly.
class FakeInputSources final : public InputSourceControlling {
 public:
  int stopObservingCalls = 0;
  int toggles = 0;
  ChangeHandler handler;
  // What current() reports; a toggle switches to `toggled` when set.
  std::optional<InputSourceSnapshot> selected;
  std::optional<InputSourceSnapshot> toggled;
  std::optional<InputSourceSnapshot> current() override { return selected; }
  std::optional<InputSourceSnapshot> toggle() override {
    ++toggles;
    // The swap makes repeated toggles go back and forth: with A selected and B in toggled, the
    // first gives B and the second A again. If nothing was selected at first, the first gives B
    // and later ones stay there, since toggled is then empty.
    if (toggled) std::swap(selected, toggled);
    return selected;
  }
  void startObserving() override {}
  std::vector<std::string>* journal = nullptr;
  void stopObserving() override {
    ++stopObservingCalls;
    if (journal) journal->push_back("inputSources.stopObserving");
  }
  void setOnChange(ChangeHandler change) override { handler = std::move(change); }
};

// A capture engine that produces nothing by itself. Starts and stops stay pending until the test
// finishes them, while exclusion updates and display lists are answered inside the call. Calls do
// not affect one another: a stop leaves pending starts in place and does not change the
// generation.
class FakeCapture final : public ScreenCapturing {
 public:
  std::vector<std::string>* journal = nullptr;
  int invalidations = 0;
  std::vector<std::function<void()>> pendingStops;
  std::vector<std::set<std::uint32_t>> exclusions;
  std::vector<core::RemoteDisplay> displayList;
  void invalidate() override {
    ++invalidations;
    if (journal) journal->push_back("capture.invalidate");
  }
  void stop(std::function<void()> completion) override {
    if (journal) journal->push_back("capture.stop");
    pendingStops.push_back(std::move(completion));
  }
  void updateExcludedWindows(const std::set<std::uint32_t>& windows,
                             std::function<void()> completion) override {
    exclusions.push_back(windows);
    // This completion may be empty. Those for displays, starts and stops are called without a
    // check and must be set.
    if (completion) completion();
  }
  void displays(std::function<void(std::vector<core::RemoteDisplay>, std::string)> completion) override {
    completion(displayList, {});
  }
  void finishStops() {
    // The list is emptied before the completions run, so a completion that asks for another stop
    // leaves it pending for the next finishStops().
    auto stops = std::move(pendingStops);
    pendingStops.clear();
    for (auto& stop : stops) stop();
  }

  // Capture runs: starts wait until the test finishes them.
  Outputs outputs;
  std::vector<CaptureStartRequest> starts;
  std::vector<std::function<void(std::optional<std::string>)>> pendingStarts;
  int keyframeRequests = 0;
  std::vector<double> deliveries;
  std::uint32_t currentGeneration = 0;
  std::uint32_t currentDisplay = 0;
  core::AudioCodec audioCodec = core::AudioCodec::pcm16;
  void setOutputs(Outputs given) override { outputs = std::move(given); }
  void start(const CaptureStartRequest& request,
             std::function<void(std::optional<std::string>)> completion) override {
    if (journal) journal->push_back("capture.start");
    starts.push_back(request);
    pendingStarts.push_back(std::move(completion));
  }
  // The latest word on the paused recording and on the sound hold.
  bool soundKeptReady = false;
  bool soundHeld = false;
  void keepSoundReady(bool ready) override { soundKeptReady = ready; }
  // Sees each word on the hold as it comes.
  std::function<void(bool held)> onHoldSound;
  void holdSound(bool held) override {
    // Stored before the hook runs, so a hook that reads soundHeld sees the new value.
    soundHeld = held;
    if (onHoldSound) onHoldSound(held);
  }
  void requestKeyframe() override { ++keyframeRequests; }
  void reportDelivery(double seconds) override { deliveries.push_back(seconds); }
  std::uint32_t generation() const override { return currentGeneration; }
  std::uint32_t displayID() const override { return currentDisplay; }
  core::AudioCodec activeAudioCodec() const override { return audioCodec; }
  // Finishes the oldest start: a new generation on success.
  void finishStart(std::optional<std::string> failure = std::nullopt) {
    // Needs at least one pending start, as front() on an empty list is undefined. The entry is
    // removed before its completion runs, so the completion may start capture again.
    auto completion = std::move(pendingStarts.front());
    pendingStarts.erase(pendingStarts.begin());
    if (!failure) {
      // Updated before the completion runs, so a model that asks for the generation inside it gets
      // the new one. From 0, the first success gives 1; a failure leaves generation, display and
      // codec as they were.
      ++currentGeneration;
      currentDisplay = starts.back().display;
      audioCodec = starts.back().audioCodec;
    }
    completion(std::move(failure));
  }
};

// Holds an update state that the test or the model sets; nothing is looked up or fetched.
class FakeUpdateChecker final : public UpdateChecking {
 public:
  UpdateState current;
  std::optional<MacReleaseManifest> deferred;
  int checks = 0;
  UpdateState state() const override { return current; }
  void setState(const UpdateState& state) override {
    // Setting an equal state is ignored, so the callback runs for real changes only. The new state
    // is stored before the callback, and state() called inside it already returns it.
    if (state == current) return;
    current = state;
    if (onStateChange) onStateChange(state);
  }
  // Counts the request without calling the function it was given. No state change follows until
  // setState() is called.
  void check(std::function<bool()>) override { ++checks; }
  std::optional<MacReleaseManifest> takeDeferredManifest() override {
    // Handed out once: the first call takes the manifest, and the next gets nothing unless the
    // test sets it again.
    return std::exchange(deferred, std::nullopt);
  }
};

// Leaves each probe unanswered until the test calls its completion with the state it wants.
// Entries are not removed here, so the index of a probe stays the same unless the test erases one.
class FakeProbe final : public ScreenCaptureProbing {
 public:
  std::vector<std::function<void(ScreenCaptureProbeState)>> pending;
  void probe(std::function<void(ScreenCaptureProbeState)> completion) override {
    pending.push_back(std::move(completion));
  }
};

// Both permissions start out denied, so a test grants what it needs. They are read at each
// question, so they can also change while the model runs.
class FakePermissions final : public DesktopPermissions {
 public:
  bool screen = false;
  bool control = false;
  bool screenCaptureAllowed() override { return screen; }
  bool inputControlAllowed() override { return control; }
};

// Tells inhibitions in force from those ever requested: after two calls of begin() and the release
// of one token, live is 1 and begun is 2. Tokens hold a reference to live, so they must be
// destroyed before the inhibitor.
class FakeSleepInhibitor final : public SleepInhibiting {
 public:
  struct Token final : SleepInhibiting::Token {
    explicit Token(int& live) : live_(live) { ++live_; }
    ~Token() override { --live_; }
    int& live_;
  };
  int live = 0;
  int begun = 0;
  std::unique_ptr<SleepInhibiting::Token> begin(const std::string&) override {
    ++begun;
    return std::make_unique<Token>(live);
  }
};

// Keeps each subscription as an entry shared between this list and the handle given to the
// subscriber. Destroying the handle marks the entry dead but leaves it in the list, so a test can
// still see past subscriptions and use liveCount() to find ones that were not released.
class FakeSystemEvents final : public SystemEvents {
 public:
  struct Entry {
    Event event;
    std::function<void()> handler;
    bool live = true;
  };
  struct Handle final : Subscription {
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    // Only the flag changes and the handler stays stored, so a subscriber may drop its handle from
    // inside that handler without destroying the function being run.
    ~Handle() override { entry_->live = false; }
    std::shared_ptr<Entry> entry_;
  };
  std::vector<std::shared_ptr<Entry>> entries;
  std::unique_ptr<Subscription> subscribe(Event event, std::function<void()> handler) override {
    auto entry = std::make_shared<Entry>(Entry{event, std::move(handler)});
    entries.push_back(entry);
    return std::make_unique<Handle>(entry);
  }
  std::size_t liveCount() const;
  void fire(Event event);
};

class FakeLoginItem final : public LoginItem {
 public:
  bool enabled = false;
  bool isEnabled() const override { return enabled; }
  std::optional<std::string> failure;
  std::optional<std::string> setEnabled(bool value) override {
    // With a failure set, its text is returned and enabled keeps its value. An empty result means
    // success.
    if (failure) return failure;
    enabled = value;
    return std::nullopt;
  }
};

// Every fake wired into a model's parameters, kept for the test to inspect.
struct HostModelRig {
  std::shared_ptr<FakeSettingsStore> settings = std::make_shared<FakeSettingsStore>();
  ListenerLog listeners;
  std::shared_ptr<FakePortMapper> mapper = std::make_shared<FakePortMapper>();
  std::shared_ptr<FakeSignalingResponder> responder = std::make_shared<FakeSignalingResponder>();
  std::shared_ptr<FakePresencePublisher> presence = std::make_shared<FakePresencePublisher>();
  // A test may reset this before parameters() is called; no curtain maker is then set.
  std::shared_ptr<FakeCurtain> curtain = std::make_shared<FakeCurtain>();
  std::shared_ptr<FakeInputSources> inputSources = std::make_shared<FakeInputSources>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  // A test's journal lives in its body; the model's teardown after the body
  // (which stops the capture and the curtain) must not write to it.
  void detachJournals() {
    // The checks allow for a fake that the test has reset to null.
    if (capture) capture->journal = nullptr;
    if (curtain) curtain->journal = nullptr;
    if (inputSources) inputSources->journal = nullptr;
  }
  std::shared_ptr<FakeUpdateChecker> updateChecker = std::make_shared<FakeUpdateChecker>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeSleepInhibitor> sleep = std::make_shared<FakeSleepInhibitor>();
  std::shared_ptr<FakeSystemEvents> events = std::make_shared<FakeSystemEvents>();
  std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  // Set before parameters() for tests that follow input to the poster.
  std::shared_ptr<InputController> input;
  std::vector<std::string> addresses{"192.168.1.20"};
  std::optional<std::string> signalingURL = std::string("https://signal.example.com");

  // Parameters whose optional components are all left empty and come from
  // makers, which count how often each was asked for.
  HostModel::Parameters parameters(HostStore store, bool systemIntegration = true, bool loopbackOnly = false);
  // Keyed by the names given in parameters(). A component that was never requested has no entry,
  // and reading it with operator[] adds one with the value 0.
  std::map<std::string, int> makerCalls;
};

}  // namespace kestrune::test
