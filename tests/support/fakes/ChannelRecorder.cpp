/*
 * Installs callbacks that log each arrival in `events` and store its content, then run
 * `afterEach`, which a close does not trigger. They capture the recorder itself, so it must
 * outlive their use.
 */
#include "tests/support/fakes/ChannelRecorder.hpp"

namespace kestrune::test {

void ChannelRecorder::attach(const std::shared_ptr<core::TransportChannel>& channel) {
  // A shared pointer held in the channel's own callback would form a cycle and keep the channel
  // alive.
  std::weak_ptr<core::TransportChannel> weak = channel;
  channel->onReady = [this, weak] {
    ready = true;
    events.push_back("ready");
    if (auto c = weak.lock()) bindingAtReady = c->binding();
    if (afterEach) afterEach();
  };
  channel->onMessage = [this](const core::Message& message) {
    messages.push_back(message);
    events.push_back("message");
    if (afterEach) afterEach();
  };
  channel->onVideo = [this](const core::VideoPacket& packet) {
    videos.push_back(packet);
    events.push_back("video");
    if (afterEach) afterEach();
  };
  channel->onAudio = [this](const core::AudioPacket& packet) {
    audios.push_back(packet);
    events.push_back("audio");
    if (afterEach) afterEach();
  };
  channel->onClose = [this](const std::string& reason) {
    ++closeCount;
    // Keeps the first reason, while closeCount goes on counting repeats.
    if (!closeReason) closeReason = reason;
    events.push_back("close");
  };
}

}  // namespace kestrune::test
