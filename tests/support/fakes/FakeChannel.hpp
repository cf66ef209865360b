#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel/TransportChannel.hpp"

namespace kestrune::test {

// A channel a test scripts: it records what is sent, becomes ready and
// receives messages when told, and refuses media. close() runs onClose once,
// and later closes do nothing, as with the real channels.
class FakeChannel final : public core::TransportChannel {
 public:
  // No channel binding, as before the handshake.
  FakeChannel() = default;
  // A binding of 32 bytes derived from the tag, so channels can be told apart.
  explicit FakeChannel(std::uint8_t bindingTag);

  std::vector<core::Message> sent;
  bool started = false;
  int closes = 0;
  std::optional<core::Bytes> channelBinding;
  // What refuse() was told: the source and how long its refusal holds.
  std::optional<std::pair<std::string, std::chrono::steady_clock::duration>> refusal;

  std::optional<core::Bytes> binding() const override { return channelBinding; }
  bool retryableConnectionFailure() const override { return false; }
  void start() override { started = true; }
  void sendMessage(const core::Message& message) override { sent.push_back(message); }
  void sendVideo(const core::VideoPacket&, CompletionHandler completion) override;
  void sendAudio(const core::AudioPacket&, CompletionHandler completion) override;
  void close() override;
  void refuse(const std::string& source, std::chrono::steady_clock::duration retryAfter) override;

  void becomeReady();
  // Delivers a message from the peer; a closed channel delivers nothing.
  void receive(const core::Message& message);
  bool closed() const { return closes > 0; }
  std::vector<core::MessageKind> kinds() const;
  std::optional<core::Message> lastOf(core::MessageKind kind) const;
};

}  // namespace kestrune::test
