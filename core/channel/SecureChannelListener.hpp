#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/base/Expected.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// Accepts TCP connections with one key table and hands each, on the main queue,
// as a SecureChannel that is not yet started, with the remote host's address
// text (an IPv4 peer reached over a dual-stack socket reads as IPv4). A handed
// channel the receiver drops is simply cancelled. The main queue and runtime
// outlive the listener.
//
// A connection is judged when the receiver's handler has returned; until then
// it waits in one pool, where no connection counts for more than another
// (what a peer has sent so far proves nothing). The pool is capped, so that a
// flood while the main thread is busy costs a bounded number of descriptors
// and buffers: when it is full, one connection picked at random among the
// waiting ones and the newcomer is closed, before any TLS state is made for
// the newcomer. A flood of newcomers therefore never surely closes a given
// connection, the device's among them; it only makes each one less likely to
// be judged. Judging takes the waiting connections in the order they came.
//
// A source the receiver refused is closed at the door after that, without a
// place in the pool nor any work of the main thread: a flood that comes back
// the instant it is refused would otherwise fill the pool with connections
// that are sure to be refused again, and crowd out the device's. A refusal
// that says how long the answer holds (SecureChannel::refuse: over its rate,
// say) keeps its source out that long, by the source it names: an address,
// or the /64 of an IPv6 address ("2001:db8:1:2::/64"), so that a flood
// rotating addresses inside one /64 is caught as well. A bare refusal closes
// the connection's own address out for a moment only, as its answer may
// change soon (a peer of that source leaving).
class SecureChannelListener : public std::enable_shared_from_this<SecureChannelListener> {
 public:
  using ChannelHandler = std::function<void(std::shared_ptr<SecureChannel>, std::string remoteHost)>;

  // As large as the handshake pool behind it: the first seconds of a flood
  // from a block of addresses, each using its whole allowance at once, come
  // faster than the main thread judges, and a smaller pool shed the device
  // there about one time in two.
  static constexpr std::size_t maximumUnjudgedConnections = 1024;
  // Connections judged by one main-queue task before it yields to the tasks behind it.
  static constexpr std::size_t judgedPerTask = 32;
  // How long a source turned away without a retry time is closed at the
  // door, and how many closed sources are remembered at most.
  static constexpr std::chrono::milliseconds refusedSourcePause{1000};
  static constexpr std::size_t maximumPausedSources = 65536;

  // The /64 a connection from `host` is also closed at the door by, in the
  // form a refusal names it; none for IPv4, loopback and link-local hosts.
  static std::optional<std::string> networkOf(const std::string& host);

  // Binds (address reuse on) and starts accepting; port 0 picks a free port.
  static Expected<std::shared_ptr<SecureChannelListener>, boost::system::error_code> listen(
      MainQueue& mainQueue, IoRuntime& runtime, std::shared_ptr<SecureTransportParameters> parameters,
      const boost::asio::ip::tcp::endpoint& endpoint, ChannelHandler onChannel);

  ~SecureChannelListener();

  std::uint16_t port() const { return port_; }
  // Stops accepting; channels already handed over are not touched. Any thread.
  // `stopped` runs on the main queue once the port is free.
  void stop(std::function<void()> stopped = {});

  // Connections accepted and not yet judged; connections closed unjudged at the cap.
  std::size_t unjudgedCount() const;
  std::size_t shedCount() const { return shed_.load(); }
  // Connections closed at the door because their source was just turned away.
  std::size_t pausedCount() const { return paused_.load(); }

 private:
  SecureChannelListener(MainQueue& mainQueue, IoRuntime& runtime,
                        std::shared_ptr<SecureTransportParameters> parameters, ChannelHandler onChannel);
  void acceptNext();
  void handOver(boost::asio::ip::tcp::socket socket);

  MainQueue& mainQueue_;
  IoRuntime& runtime_;
  std::shared_ptr<SecureTransportParameters> parameters_;
  ChannelHandler onChannel_;  // main thread only
  IoRuntime::Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Connections not yet judged, oldest first. Shared with the main-queue
  // task that judges them, which may outlive the listener.
  struct Unjudged {
    struct Entry {
      std::shared_ptr<SecureChannel> channel;
      std::string host;
    };
    mutable std::mutex lock;
    std::deque<Entry> entries;
    bool judging = false;  // a main-queue task will take the entries
    // Sources turned away, until when they are closed at the door.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> pausedUntil;
    std::chrono::steady_clock::time_point swept{};
  };
  // Main queue: hands the oldest waiting connections to the receiver.
  static void judge(const std::weak_ptr<SecureChannelListener>& weak,
                    const std::shared_ptr<Unjudged>& pending);

  std::shared_ptr<Unjudged> pending_ = std::make_shared<Unjudged>();
  std::atomic<std::size_t> shed_{0};
  std::atomic<std::size_t> paused_{0};
};

}  // namespace kestrune::core
