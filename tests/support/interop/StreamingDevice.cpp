/*
 * Plays the device's side of a channel: a recorder takes in what arrives, and a hook run after
 * each event hands packets on and answers a challenge once. The queries go through the recorder's
 * lists afresh on each call, so a test can poll them while the queue runs. start() has to come
 * before send() or channel(), which use the channel without a check.
 */
#include "tests/support/interop/StreamingDevice.hpp"

#include <utility>

#include "core/channel/Authentication.hpp"

namespace kestrune::test {

StreamingDevice::StreamingDevice(core::TrustedDevice device, std::vector<std::string> capabilities)
    : device_(std::move(device)), capabilities_(std::move(capabilities)) {}

StreamingDevice::~StreamingDevice() {
  // The channel is shared and can outlive this object, while its callbacks lead back into the
  // recorder here. Without a start() there is nothing to clear.
  if (!channel_) return;
  channel_->onReady = nullptr;
  channel_->onMessage = nullptr;
  channel_->onVideo = nullptr;
  channel_->onAudio = nullptr;
  channel_->onClose = nullptr;
}

core::Message StreamingDevice::authenticate(const core::TrustedDevice& device, const core::Bytes& challenge,
                                            const core::Bytes& binding,
                                            std::vector<std::string> capabilities) {
  core::Message message(core::MessageKind::authenticate);
  message.credentialID = device.id;
  message.capabilities = std::move(capabilities);
  message.name = device.name;
  // The digest covers the challenge and the channel's binding together, so a proof made for one
  // connection does not fit another.
  message.proof = core::Authentication::makeProof(
      device.secret, core::Authentication::digest(challenge, binding), device.id);
  return message;
}

void StreamingDevice::start(std::shared_ptr<core::TransportChannel> channel) {
  channel_ = std::move(channel);
  recorder_.attach(channel_);
  // Set before the channel starts, so that no event goes by without it. The newest entry of
  // `events` tells which of the recorder's lists has just grown.
  recorder_.afterEach = [this] {
    const auto& events = recorder_.events;
    if (!events.empty() && events.back() == "video") {
      // The callback gets a reference into the recorder's list; with keepsPackets off, the packet
      // is gone once the callback has returned.
      if (onVideo) onVideo(recorder_.videos.back());
      if (!keepsPackets) recorder_.videos.clear();
      return;
    }
    if (!events.empty() && events.back() == "audio") {
      if (onAudio) onAudio(recorder_.audios.back());
      if (!keepsPackets) recorder_.audios.clear();
      return;
    }
    const auto& messages = recorder_.messages;
    // The check on the last event keeps an event of another kind from answering an older challenge
    // that is still last in the list.
    if (!answersChallenge || answered_ || events.empty() || events.back() != "message" ||
        messages.back().kind != core::MessageKind::challenge || !messages.back().challenge) {
      return;
    }
    const auto binding = channel_->binding();
    // Without a binding nothing is sent and answered_ stays false, so a later challenge can still
    // be answered.
    if (!binding) return;
    answered_ = true;
    channel_->sendMessage(authenticate(device_, *messages.back().challenge, *binding, capabilities_));
  };
  channel_->start();
}

void StreamingDevice::send(const core::Message& message) {
  channel_->sendMessage(message);
}

std::optional<core::Message> StreamingDevice::first(core::MessageKind kind) const {
  for (const auto& message : recorder_.messages) {
    if (message.kind == kind) return message;
  }
  return std::nullopt;
}

std::vector<core::StreamDescription> StreamingDevice::descriptions() const {
  std::vector<core::StreamDescription> found;
  for (const auto& message : recorder_.messages) {
    if (message.kind == core::MessageKind::streamConfig && message.stream) found.push_back(*message.stream);
  }
  return found;
}

std::size_t StreamingDevice::packetsOf(std::uint32_t generation) const {
  std::size_t count = 0;
  // Each comparison adds 0 or 1. Only kept packets count, so with keepsPackets off from the start
  // the result stays 0.
  for (const auto& packet : recorder_.videos) count += packet.generation == generation;
  return count;
}

std::vector<core::VideoPacket> StreamingDevice::packets(std::uint32_t generation) const {
  std::vector<core::VideoPacket> run;
  for (const auto& packet : recorder_.videos) {
    if (packet.generation == generation) run.push_back(packet);
  }
  return run;
}

}  // namespace kestrune::test
