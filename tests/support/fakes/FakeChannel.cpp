/*
 * Implements the scripted channel: the test triggers readiness and incoming messages, and the
 * installed callbacks run directly on its thread. refuse() ends in close(), so a refusal also
 * reaches onClose.
 */
#include "tests/support/fakes/FakeChannel.hpp"

#include <utility>

namespace kestrune::test {

FakeChannel::FakeChannel(std::uint8_t bindingTag)
    : channelBinding(core::Bytes(32, static_cast<std::uint8_t>(0xB0 + bindingTag))) {}

void FakeChannel::sendVideo(const core::VideoPacket&, CompletionHandler completion) {
  // Reports failure before returning, so the sender sees its completion run inside the call.
  if (completion) completion(false);
}

void FakeChannel::sendAudio(const core::AudioPacket&, CompletionHandler completion) {
  if (completion) completion(false);
}

void FakeChannel::refuse(const std::string& source, std::chrono::steady_clock::duration retryAfter) {
  // A refusal after start() is not recorded, but the channel still closes.
  if (!started) refusal = {source, retryAfter};
  close();
}

void FakeChannel::close() {
  if (closes > 0) return;
  ++closes;
  // Detached first, so the handler may replace onClose while it runs; `closes` is already raised,
  // which stops a nested close().
  auto handler = std::move(onClose);
  onClose = nullptr;
  if (handler) handler("closed");
}

void FakeChannel::becomeReady() {
  if (onReady) onReady();
}

void FakeChannel::receive(const core::Message& message) {
  if (closes == 0 && onMessage) onMessage(message);
}

std::vector<core::MessageKind> FakeChannel::kinds() const {
  std::vector<core::MessageKind> out;
  for (const auto& message : sent) out.push_back(message.kind);
  return out;
}

std::optional<core::Message> FakeChannel::lastOf(core::MessageKind kind) const {
  // Walks backwards to find the latest match.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (it->kind == kind) return *it;
  }
  return std::nullopt;
}

}  // namespace kestrune::test
