#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/audio/AudioPacket.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/protocol/Message.hpp"
#include "core/video/VideoPacket.hpp"

namespace kestrune::core {

// The one interface through which a session talks to a device, whatever carries
// it. Channels are shared objects with identity, never copied.
//
// Rules every implementation keeps: callbacks run on the main thread only, in the
// order the peer sent; nothing is delivered before onReady has returned; onClose
// runs at most once, with the first reason, and nothing is delivered after it.
// Set the callbacks, then start(); send only after onReady; close() any time.
class TransportChannel {
 public:
  using CompletionHandler = std::function<void(bool delivered)>;

  virtual ~TransportChannel() = default;

  std::function<void(const Message&)> onMessage;
  std::function<void(const VideoPacket&)> onVideo;
  std::function<void(const AudioPacket&)> onAudio;
  std::function<void()> onReady;
  std::function<void(const std::string& reason)> onClose;

  // The 32 bytes both ends derive from this channel's own key exchange; absent
  // before ready and after close. Main thread.
  virtual std::optional<Bytes> binding() const = 0;
  // True when the connection failed before it was ever usable because the address
  // could not be reached, so another route may still work. Main thread.
  virtual bool retryableConnectionFailure() const = 0;

  // Begins connecting or, for an accepted connection, the handshake. Once only.
  virtual void start() = 0;
  // A failure shows only as the channel closing. Any thread.
  virtual void sendMessage(const Message& message) = 0;
  // The completion runs once: true when the packet went to the network in full.
  virtual void sendVideo(const VideoPacket& packet, CompletionHandler completion = {}) = 0;
  virtual void sendAudio(const AudioPacket& packet, CompletionHandler completion = {}) = 0;
  // Ends the channel from this side with the generic reason. Any thread, any time.
  virtual void close() = 0;
  // Closes a connection turned away before it was started, as close() does,
  // where `source` (the address or network it was counted by) is sure to be
  // turned away again for `retryAfter`: whoever accepted it may close that
  // source's next connections at its door until then, rather than spend work
  // on connections whose answer is known. Main thread.
  virtual void refuse(const std::string& source, std::chrono::steady_clock::duration retryAfter) {
    (void)source;
    (void)retryAfter;
    close();
  }

 protected:
  TransportChannel() = default;
  TransportChannel(const TransportChannel&) = delete;
  TransportChannel& operator=(const TransportChannel&) = delete;
};

}  // namespace kestrune::core
