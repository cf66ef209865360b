#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/Uuid.hpp"
#include "core/channel/SecureTransport.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// The TLS 1.2 pre-shared-key channel over TCP. Its connection, frames, writes and
// close run on a strand of its own. What the strand has for the main thread
// (received frames, completions, ready, close) waits in one queue, in the order
// it happened, and reaches the main thread in batches: one main-queue task hands
// out what has piled up, one callback at a time. The strand opens frames ahead
// of their callbacks only up to a bound, so the main thread still paces what a
// peer can push. A callback that closes or releases the channel stops the
// frames behind it. Sends made back to back are taken by the strand together
// and leave in one socket write.
//
// Closing keeps what was already sent: frames whose write step ran before the
// close still go out, then the TLS close notice; the sending side ends and the
// peer's remaining bytes are drained for at most a second before the socket is
// closed, so our last frame is not lost to a connection reset. onClose follows
// the completions of those frames; nothing is delivered after it.
//
// Frames sent before the channel is ready are admitted into the same budget and
// wait; they go out in order once the handshake and its checks have passed, or
// complete with false if the channel closes first. Sending early never closes.
//
// Lifetime: the main queue and the I/O runtime outlive every channel. Releasing
// the last reference cancels the connection without running onClose; work still
// in flight then holds the channel only weakly and ends quietly.
class SecureChannel final : public TransportChannel, public std::enable_shared_from_this<SecureChannel> {
 public:
  // Wraps a connection a listener accepted. The socket's executor is the channel's
  // strand, so it must be one that no other object uses. Nothing happens on the
  // network before start().
  static std::shared_ptr<SecureChannel> make(MainQueue& mainQueue, boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<SecureTransportParameters> parameters);

  // Client side, not started: one key (credentialID → secret) offered to host:port.
  static std::shared_ptr<SecureChannel> connect(MainQueue& mainQueue, IoRuntime& runtime,
                                                const std::string& host, std::uint16_t port,
                                                const Uuid& credentialID, const Bytes& secret,
                                                std::chrono::seconds connectionTimeout);
  static std::shared_ptr<SecureChannel> connectEndpoint(MainQueue& mainQueue, IoRuntime& runtime,
                                                        const ConnectionEndpoint& endpoint,
                                                        const Uuid& credentialID, const Bytes& secret,
                                                        std::chrono::seconds connectionTimeout);

  ~SecureChannel() override;

  std::optional<Bytes> binding() const override { return binding_; }
  bool retryableConnectionFailure() const override { return retryable_; }
  // Closed by its owner before it was ever started: an accepted connection
  // the receiver turned away. Main thread.
  bool closedBeforeStart() const { return !started_ && link_ && closeRequestedByOwner(); }
  struct Refusal {
    std::string source;
    std::chrono::steady_clock::duration retryAfter{};
  };
  // What refuse() was told, if it closed the channel. Main thread.
  const std::optional<Refusal>& refusal() const { return refusal_; }
  void refuse(const std::string& source, std::chrono::steady_clock::duration retryAfter) override;

  // Main thread, like setting the callbacks.
  void start() override;
  void sendMessage(const Message& message) override;
  void sendVideo(const VideoPacket& packet, CompletionHandler completion = {}) override;
  void sendAudio(const AudioPacket& packet, CompletionHandler completion = {}) override;
  void close() override;

 private:
  struct Link;
  friend struct Link;

  SecureChannel(MainQueue& mainQueue, std::shared_ptr<Link> link);
  static std::shared_ptr<SecureChannel> wrap(MainQueue& mainQueue, std::shared_ptr<Link> link);

  bool closeRequestedByOwner() const;
  // Admission on the caller's thread against the send budget.
  void sendFrame(std::uint8_t type, Bytes payload, CompletionHandler completion);

  // Main thread.
  void watchdogTick();
  void finishReady(Bytes binding);
  template <class Item>
  void deliver(Item item);
  void finishClose(const std::string& reason, bool retryable);

  MainQueue& mainQueue_;
  std::shared_ptr<Link> link_;

  // Main-thread state.
  std::optional<Bytes> binding_;
  bool retryable_ = false;
  bool started_ = false;
  std::optional<Refusal> refusal_;
  bool closeDelivered_ = false;
  ScopedTimer watchdog_;
  MainQueue::TimePoint createdAt_{};
  MainQueue::TimePoint lastReceived_{};
};

}  // namespace kestrune::core
