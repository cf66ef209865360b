#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/TransportChannel.hpp"

namespace kestrune::test {

// Sets every callback of a channel and writes down what arrives, in order.
// Lives on the main thread with the channel's callbacks.
struct ChannelRecorder {
  std::vector<std::string> events;  // "ready", "message", "video", "audio", "close"
  std::vector<core::Message> messages;
  std::vector<core::VideoPacket> videos;
  std::vector<core::AudioPacket> audios;
  std::optional<std::string> closeReason;
  int closeCount = 0;
  bool ready = false;
  std::optional<core::Bytes> bindingAtReady;

  // Runs after each received item's bookkeeping, e.g. to answer it.
  std::function<void()> afterEach;

  void attach(const std::shared_ptr<core::TransportChannel>& channel);
};

}  // namespace kestrune::test
