// The host's receive path on hostile message sequences: each line of the
// input is one control message from one of two devices' channels; a line
// starting with "!" makes that device log in properly first. Whatever
// arrives, the model keeps its invariants: the session holder is an
// authenticated peer in the table, and a closed channel's peer is gone.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/channel/Authentication.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"

namespace {

using namespace kestrune;

// Runs posted work on demand; timers never fall due, the clock moves by hand.
class StepQueue final : public core::MainQueue {
 public:
  std::vector<Task> tasks;
  TimePoint clock{std::chrono::hours(1)};
  void post(Task task) override { tasks.push_back(std::move(task)); }
  core::TimerHandle postAfter(Duration, Task) override { return {}; }
  core::TimerHandle scheduleRepeating(Duration, Task) override { return {}; }
  bool isCurrent() const override { return true; }
  TimePoint now() const override { return clock; }
  // A task may post more work, which lands in the emptied vector and runs in the next round.
  // Sixteen rounds bound a chain that keeps reposting itself; anything left waits for the next
  // drain.
  void drain() {
    for (int rounds = 0; rounds < 16 && !tasks.empty(); ++rounds) {
      // The batch is moved out first because a post during the loop could reallocate the vector
      // being walked.
      auto batch = std::move(tasks);
      tasks.clear();
      for (auto& task : batch) task();
    }
  }
};

class FuzzChannel final : public core::TransportChannel {
 public:
  std::vector<core::Message> sent;
  bool closed = false;
  core::Bytes bindingBytes = core::Bytes(32, 0x42);
  std::optional<core::Bytes> binding() const override { return bindingBytes; }
  bool retryableConnectionFailure() const override { return false; }
  void start() override {}
  void sendMessage(const core::Message& message) override { sent.push_back(message); }
  void sendVideo(const core::VideoPacket&, CompletionHandler done) override {
    // Failure is reported before the call returns, so no completion is left pending.
    if (done) done(false);
  }
  void sendAudio(const core::AudioPacket&, CompletionHandler done) override {
    if (done) done(false);
  }
  void close() override {
    if (closed) return;
    // Set before the handler runs, so a close() made from inside it returns at once and onClose
    // fires at most once.
    closed = true;
    if (auto handler = std::move(onClose)) handler("closed");
  }
};

// Builds a device wholly from its tag, so tags 1 and 2 differ in both id and secret and each run
// is repeatable.
core::TrustedDevice registered(std::uint8_t tag) {
  core::TrustedDevice device;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = tag;
  device.id = core::Uuid(bytes);
  device.name = "Device";
  device.secret = core::Bytes(32, tag);
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StepQueue queue;
  const std::vector<core::TrustedDevice> devices{registered(1), registered(2)};
  HostModel::Parameters parameters;
  parameters.systemIntegration = false;
  parameters.autoStart = false;
  // Captures the list by reference, so devices has to outlive the model.
  parameters.store.loadDevices = [&] { return devices; };
  parameters.store.saveDevices = [](const std::vector<core::TrustedDevice>&) {};
  parameters.store.loadIdentity = [] { return std::optional<core::Uuid>(core::Uuid{}); };
  parameters.store.loadPresenceMasterSecret = [] { return std::optional<core::Bytes>(core::Bytes(32, 7)); };
  parameters.macInfo = [] { return std::optional<core::CachedMacInfo>(); };
  auto model = HostModel::make(queue, std::move(parameters));

  std::vector<std::shared_ptr<FuzzChannel>> channels;
  for (int i = 0; i < 2; ++i) {
    auto channel = std::make_shared<FuzzChannel>();
    // Gives each channel its own binding, which goes into the digest a login proof is made from.
    channel->bindingBytes[0] = static_cast<std::uint8_t>(i);
    test::inside(*model).acceptConnection({channel, i == 0 ? "192.168.1.2" : "::ffff:10.0.0.3"}, false);
    // start() does nothing in this fake, so readiness is signalled by hand.
    if (channel->onReady) channel->onReady();
    channels.push_back(channel);
  }

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t line = 0;
  while (!input.empty()) {
    const auto end = input.find('\n');
    auto text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    // Lines alternate between the channels by position, and the count also moves on for lines
    // skipped below. Once a channel has closed, its lines are dropped without a drain or a clock
    // step.
    auto& channel = channels[line++ % channels.size()];
    if (channel->closed || !channel->onMessage) continue;
    if (!text.empty() && text.front() == '!') {
      // The length of the line picks the device: "!" alone has size 1 and selects the second, "!a"
      // has size 2 and selects the first. Either device can therefore log in on either channel,
      // even on both at once.
      const auto& as = devices[text.size() % devices.size()];
      core::Message login(core::MessageKind::authenticate);
      core::Bytes challenge(32, 0);
      // Searches backwards because the proof must answer the newest challenge sent on this
      // channel; if there was none, the 32 zero bytes are used.
      for (auto it = channel->sent.rbegin(); it != channel->sent.rend(); ++it) {
        if (it->challenge) {
          challenge = *it->challenge;
          break;
        }
      }
      login.credentialID = as.id;
      login.proof = core::Authentication::makeProof(
          as.secret, core::Authentication::digest(challenge, channel->bindingBytes), as.id);
      login.capabilities = std::vector<std::string>{"session-v2", "host-info-v1", "wallpaper-thumb-v1"};
      channel->onMessage(login);
    } else if (auto message = core::Message::decode(text)) {
      channel->onMessage(*message);
    }
    // Posted work runs before the checks below, so they see the state after the message has been
    // followed through. This also happens for a line that failed to decode.
    queue.drain();
    queue.clock += std::chrono::milliseconds(300);

    if (const auto& active = test::inside(*model).active()) {
      const auto it = test::inside(*model).peers().find(*active);
      if (it == test::inside(*model).peers().end() || !it->second.authenticated) __builtin_trap();
    }
    for (const auto& [id, peer] : test::inside(*model).peers()) {
      // The downcast relies on every peer holding one of the FuzzChannel objects handed in above.
      if (static_cast<const FuzzChannel&>(*peer.channel).closed) __builtin_trap();
    }
  }
  // Destroys the model while the channels, the device list and the queue it refers to still exist.
  model.reset();
  return 0;
}
