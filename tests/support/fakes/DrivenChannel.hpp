/*
 * A transport channel with no network behind it: outgoing messages pile up in `sent`, and the test
 * plays the peer through becomeReady() and receive(). Both call the installed callbacks directly,
 * on the caller's thread.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/protocol/Message.hpp"

namespace kestrune::test {

// A channel whose readiness, binding and incoming messages the test drives;
// close() reports once, like the real channels.
class DrivenChannel final : public core::TransportChannel {
 public:
  // Tag 1 gives 32 bytes of 0xB1; the cast wraps, so tags from 0x50 up start again at 0x00.
  explicit DrivenChannel(std::uint8_t tag)
      : binding_(core::Bytes(32, static_cast<std::uint8_t>(0xB0 + tag))) {}
  std::vector<core::Message> sent;
  bool started = false;
  int closes = 0;
  std::optional<core::Bytes> binding_;

  std::optional<core::Bytes> binding() const override { return binding_; }
  bool retryableConnectionFailure() const override { return false; }
  void start() override { started = true; }
  void sendMessage(const core::Message& message) override { sent.push_back(message); }
  void sendVideo(const core::VideoPacket&, CompletionHandler done) override {
    // Media is refused at once: the handler runs with false before sendVideo() returns.
    if (done) done(false);
  }
  void sendAudio(const core::AudioPacket&, CompletionHandler done) override {
    if (done) done(false);
  }
  // Counts the closes that took effect; later ones do nothing, as on the real channels.
  void close() override {
    if (closes > 0) return;
    closes = 1;
    // The handler is detached before it runs, so it can safely replace onClose, and a close() made
    // from inside it returns at the check above.
    auto handler = std::move(onClose);
    onClose = nullptr;
    if (handler) handler("closed");
  }

  void becomeReady() {
    if (onReady) onReady();
  }
  void receive(const core::Message& message) {
    // Messages after the close are dropped, though start() need not have been called.
    if (closes == 0 && onMessage) onMessage(message);
  }
  bool closed() const { return closes > 0; }
  std::vector<core::MessageKind> kinds() const {
    std::vector<core::MessageKind> out;
    for (const auto& message : sent) out.push_back(message.kind);
    return out;
  }
  std::optional<core::Message> lastOf(core::MessageKind kind) const {
    // Searches from the back, so the newest message of that kind wins.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    return std::nullopt;
  }
};

}  // namespace kestrune::test
