/*
 * Accepts TCP connections on a strand, turns the ones it admits into unstarted SecureChannels and
 * passes them to a handler on the main queue. acceptNext gives each accepted socket to handOver,
 * which drops peers under a pause, bounds the waiting queue and posts judge unless one is already
 * due. judge hands out waiting channels in batches and records refused sources in the pause table
 * that handOver reads. Queue, table and judging flag live in the shared pending_ object under its
 * lock, so a queued judge task can still run after the listener is gone.
 */
#include "core/channel/SecureChannelListener.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/Crypto.hpp"

namespace kestrune::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Gives an empty string when the peer's address can no longer be read. A dual-stack socket reports
// IPv4 peers as mapped IPv6 addresses; unwrapping them gives one peer the same key on either kind
// of socket.
std::string remoteHostOf(const tcp::socket& socket) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) return {};
  const auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

// Builds the key that covers a whole IPv6 network, or nothing for IPv4 text, unparsable text and
// the special ranges tested below. A zone after '%' is cut off first; without one, find returns
// npos and substr takes the whole string.
std::optional<std::string> SecureChannelListener::networkOf(const std::string& host) {
  if (host.find(':') == std::string::npos) return std::nullopt;
  boost::system::error_code error;
  const auto v6 = asio::ip::make_address_v6(host.substr(0, host.find('%')), error);
  if (error || v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_v4_mapped()) {
    return std::nullopt;
  }
  auto bytes = v6.to_bytes();
  // Of the 16 address bytes the first 8 stay, which are the 64 bits the suffix names, so hosts
  // that differ only in the last 8 share one key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

SecureChannelListener::SecureChannelListener(MainQueue& mainQueue, IoRuntime& runtime,
                                             std::shared_ptr<SecureTransportParameters> parameters,
                                             ChannelHandler onChannel)
    : mainQueue_(mainQueue),
      runtime_(runtime),
      parameters_(std::move(parameters)),
      onChannel_(std::move(onChannel)),
      strand_(runtime.makeStrand()),
      acceptor_(strand_) {}

Expected<std::shared_ptr<SecureChannelListener>, boost::system::error_code> SecureChannelListener::listen(
    MainQueue& mainQueue, IoRuntime& runtime, std::shared_ptr<SecureTransportParameters> parameters,
    const tcp::endpoint& endpoint, ChannelHandler onChannel) {
  // Owned by a shared_ptr before anything else happens, because acceptNext relies on
  // weak_from_this.
  std::shared_ptr<SecureChannelListener> listener(
      new SecureChannelListener(mainQueue, runtime, std::move(parameters), std::move(onChannel)));
  boost::system::error_code error;
  auto& acceptor = listener->acceptor_;
  tcp::endpoint bound = endpoint;
  // The IPv6 "any" address listens on both families, so that a device that
  // resolved either of the advertised addresses gets in. A kernel without
  // IPv6 gets the IPv4 "any" address instead.
  const bool dualStack = endpoint.address().is_v6() && endpoint.address().is_unspecified();
  acceptor.open(bound.protocol(), error);
  if (dualStack && error == boost::system::errc::address_family_not_supported) {
    error.clear();
    bound = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    acceptor.open(bound.protocol(), error);
  }
  // Both socket options have to be set before bind. Each step runs only if the earlier ones
  // succeeded, so the first error is the one returned.
  if (!error && bound.address().is_v6() && dualStack) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(bound, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Read back from the socket because a requested port of 0 lets the system choose one.
  if (!error) listener->port_ = acceptor.local_endpoint(error).port();
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Unexpected{error};
  }
  // The first accept starts on the strand, where the acceptor is used from now on. The task holds
  // a strong reference, so the listener lives at least until it has run.
  asio::post(listener->strand_, [listener] { listener->acceptNext(); });
  return listener;
}

SecureChannelListener::~SecureChannelListener() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// Closes the acceptor on its strand, then posts the callback to the main queue. The callback runs
// even if the listener has been released by then; the queue is held by reference and must outlive
// this task.
void SecureChannelListener::stop(std::function<void()> stopped) {
  asio::post(strand_, [weak = weak_from_this(), &queue = mainQueue_, stopped = std::move(stopped)] {
    if (auto self = weak.lock()) {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    }
    if (stopped) queue.post(stopped);
  });
}

void SecureChannelListener::acceptNext() {
  // Ends the loop after stop: a retry timer or an accept that had already completed can still lead
  // here once the acceptor is closed.
  if (!acceptor_.is_open()) return;
  // Every accepted connection gets a strand of its own: the channel's serial queue.
  acceptor_.async_accept(
      runtime_.makeStrand(),
      [weak = weak_from_this()](const boost::system::error_code& error, tcp::socket socket) {
        auto self = weak.lock();
        if (!self || error == asio::error::operation_aborted) return;
        if (error) {
          // Out of descriptors or a connection reset while queued: pause briefly
          // instead of spinning, then go on accepting.
          auto timer = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(100));
          // The handler holds the timer, since destroying it would cancel the wait. The listener
          // is held only weakly, so a pause does not prolong its life.
          timer->async_wait([timer, weak](const boost::system::error_code&) {
            if (auto listener = weak.lock()) listener->acceptNext();
          });
          return;
        }
        self->handOver(std::move(socket));
        self->acceptNext();
      });
}

// Counts what is still queued; channels judge has already moved into its batch are not included.
std::size_t SecureChannelListener::unjudgedCount() const {
  std::lock_guard lock(pending_->lock);
  return pending_->entries.size();
}

void SecureChannelListener::handOver(tcp::socket socket) {
  std::optional<Unjudged::Entry> shed;
  bool post = false;
  // Read before the socket is moved into the channel. An empty host matches no pause, because
  // judge stores no empty key.
  auto host = remoteHostOf(socket);
  {
    std::unique_lock lock(pending_->lock);
    const auto now = std::chrono::steady_clock::now();
    // Tells whether a key is still paused and erases its entry once the time is reached. Requires
    // the lock to be held.
    const auto closed = [&](const std::string& key) {
      const auto paused = pending_->pausedUntil.find(key);
      if (paused == pending_->pausedUntil.end()) return false;
      if (now < paused->second) return true;
      pending_->pausedUntil.erase(paused);
      return false;
    };
    if (!pending_->pausedUntil.empty()) {
      const auto network = networkOf(host);
      if (closed(host) || (network && closed(*network))) {
        lock.unlock();
        ++paused_;
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
    }
    auto& entries = pending_->entries;
    if (entries.size() >= maximumUnjudgedConnections) {
      ++shed_;
      // One of the waiting ones or the newcomer, all alike, drawn from the
      // system's generator: a flood that sees which of its connections close
      // must not learn from them which will close next. Without a draw the
      // newcomer goes.
      const auto draw = Crypto::randomUInt64();
      // The modulus is one more than the queue length, so the newcomer has its own number. With 4
      // waiting, a draw of 13 gives 3, the last waiting one, and 14 gives 4, the newcomer.
      const auto pick = draw ? static_cast<std::size_t>(*draw % (entries.size() + 1)) : entries.size();
      if (pick == entries.size()) {
        lock.unlock();
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
      const auto at = entries.begin() + static_cast<std::ptrdiff_t>(pick);
      // Taken out of the queue, this channel never reaches judge, so being shed puts no pause on
      // its source.
      shed = std::move(*at);
      entries.erase(at);
    }
  }
  // Released outside the lock: dropping a channel that was never started closes its socket.
  if (shed) shed->channel->close();
  shed.reset();
  // Built without the lock. The bound still holds at the push below: handOver runs on the strand
  // and is what adds entries, while judge only removes them.
  auto channel = SecureChannel::make(mainQueue_, std::move(socket), parameters_);
  {
    std::lock_guard lock(pending_->lock);
    pending_->entries.push_back({std::move(channel), std::move(host)});
    // The flag stays set until judge finds the queue empty, so a burst of connections shares one
    // pending task instead of posting one each.
    if (!pending_->judging) pending_->judging = post = true;
  }
  if (post) mainQueue_.post([weak = weak_from_this(), pending = pending_] { judge(weak, pending); });
}

void SecureChannelListener::judge(const std::weak_ptr<SecureChannelListener>& weak,
                                  const std::shared_ptr<Unjudged>& pending) {
  std::vector<Unjudged::Entry> batch;
  {
    std::lock_guard lock(pending->lock);
    while (!pending->entries.empty() && batch.size() < judgedPerTask) {
      batch.push_back(std::move(pending->entries.front()));
      pending->entries.pop_front();
    }
  }
  auto listener = weak.lock();
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> refused;
  for (auto& entry : batch) {
    // Judged: admitted, refused or dropped (and with that cancelled).
    auto channel = entry.channel;
    // Called without the lock, which is not recursive: a handler that asks for unjudgedCount would
    // otherwise deadlock.
    if (listener && listener->onChannel_) listener->onChannel_(std::move(entry.channel), entry.host);
    const auto now = std::chrono::steady_clock::now();
    // A refusal that names a source brings its own duration; a plain close before start pauses the
    // host for the default time. A channel that was started or merely released leaves no pause.
    if (const auto& refusal = channel->refusal(); refusal && !refusal->source.empty()) {
      refused.emplace_back(refusal->source, now + refusal->retryAfter);
    } else if (channel->closedBeforeStart() && !entry.host.empty()) {
      refused.emplace_back(std::move(entry.host), now + refusedSourcePause);
    }
    entry.channel.reset();
  }
  bool more = false;
  {
    std::lock_guard lock(pending->lock);
    if (!refused.empty()) {
      const auto now = std::chrono::steady_clock::now();
      auto& paused = pending->pausedUntil;
      // A walk over a full table, at most once a second however hard a flood knocks.
      if (paused.size() + refused.size() > maximumPausedSources &&
          now - pending->swept >= refusedSourcePause) {
        pending->swept = now;
        std::erase_if(paused, [&](const auto& source) { return source.second <= now; });
      }
      for (auto& [source, until] : refused) {
        if (paused.size() >= maximumPausedSources && !paused.contains(source)) break;
        auto& closedUntil = paused[std::move(source)];
        // A new key starts at the clock's epoch, so the maximum takes the new time. For a known
        // key the later end wins: a pause with 30 seconds left is not shortened by one of 1
        // second.
        closedUntil = std::max(closedUntil, until);
      }
    }
    more = !pending->entries.empty();
    // Set under the same lock as the check for remaining entries, so a connection arriving now is
    // either counted here or finds the flag clear and posts its own task.
    pending->judging = more;
  }
  // The rest waits for a new task, which lets other main-queue work run between batches. Without a
  // listener nothing is posted, and the remaining channels are released along with the pending
  // object.
  if (more && listener) listener->mainQueue_.post([weak, pending] { judge(weak, pending); });
}

}  // namespace kestrune::core
