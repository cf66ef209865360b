#include "core/channel/SecureChannelListener.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrune::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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
  if (!error && bound.address().is_v6() && dualStack) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(bound, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) listener->port_ = acceptor.local_endpoint(error).port();
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Unexpected{error};
  }
  asio::post(listener->strand_, [listener] { listener->acceptNext(); });
  return listener;
}

SecureChannelListener::~SecureChannelListener() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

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
          timer->async_wait([timer, weak](const boost::system::error_code&) {
            if (auto listener = weak.lock()) listener->acceptNext();
          });
          return;
        }
        self->handOver(std::move(socket));
        self->acceptNext();
      });
}

void SecureChannelListener::handOver(tcp::socket socket) {
  boost::system::error_code error;
  const bool talking = socket.available(error) > 0 && !error;
  auto& count = talking ? pending_->talking : pending_->silent;
  if (count.load() >= (talking ? maximumUnjudgedTalkingConnections : maximumUnjudgedConnections)) {
    ++shed_;
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  ++count;
  auto host = remoteHostOf(socket);
  auto channel = SecureChannel::make(mainQueue_, std::move(socket), parameters_);
  mainQueue_.post([weak = weak_from_this(), pending = pending_, talking, channel = std::move(channel),
                   host = std::move(host)]() mutable {
    auto listener = weak.lock();
    if (listener && listener->onChannel_) listener->onChannel_(std::move(channel), std::move(host));
    // Judged: admitted, refused or dropped (and with that cancelled).
    --(talking ? pending->talking : pending->silent);
  });
}

}  // namespace kestrune::core
