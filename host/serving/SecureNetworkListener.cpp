#include "host/serving/SecureNetworkListener.hpp"

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/channel/SecureChannel.hpp"

namespace kestrune {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_ptr<SecureNetworkListener> SecureNetworkListener::make(
    core::MainQueue& queue, core::IoRuntime& runtime,
    std::shared_ptr<core::SecureTransportParameters> parameters, tcp::endpoint endpoint) {
  return std::shared_ptr<SecureNetworkListener>(
      new SecureNetworkListener(queue, runtime, std::move(parameters), endpoint));
}

SecureNetworkListener::SecureNetworkListener(core::MainQueue& queue, core::IoRuntime& runtime,
                                             std::shared_ptr<core::SecureTransportParameters> parameters,
                                             tcp::endpoint endpoint)
    : queue_(queue),
      runtime_(runtime),
      parameters_(std::move(parameters)),
      endpoint_(endpoint),
      strand_(runtime.makeStrand()),
      acceptor_(strand_) {}

SecureNetworkListener::~SecureNetworkListener() {
  retry_.cancel();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void SecureNetworkListener::report(State state) {
  // Handlers may be replaced while one runs; call a copy.
  reported_ = state;
  auto handler = stateHandler;
  if (handler) handler(state);
}

void SecureNetworkListener::start() {
  bind();
}

void SecureNetworkListener::bind() {
  if (cancelled_) return;
  boost::system::error_code error;
  acceptor_.open(endpoint_.protocol(), error);
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint_, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (!error) {
    const auto local = acceptor_.local_endpoint(error);
    if (!error) port_ = local.port();
  }
  std::weak_ptr<SecureNetworkListener> weak = weak_from_this();
  if (error) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    const bool networkAbsent =
        error.category() == boost::system::system_category() &&
        (error.value() == EADDRNOTAVAIL || error.value() == ENETDOWN || error.value() == ENETUNREACH);
    if (networkAbsent) {
      queue_.post([weak] {
        if (auto self = weak.lock(); self && !self->cancelled_ && self->reported_ != State::waiting) {
          self->report(State::waiting);
        }
      });
      retry_ = queue_.postAfter(core::seconds(retrySeconds), [weak] {
        if (auto self = weak.lock()) self->bind();
      });
    } else {
      queue_.post([weak] {
        if (auto self = weak.lock(); self && !self->cancelled_) self->report(State::failed);
      });
    }
    return;
  }
  queue_.post([weak] {
    if (auto self = weak.lock(); self && !self->cancelled_) self->report(State::ready);
  });
  asio::post(strand_, [weak] {
    if (auto self = weak.lock()) self->acceptNext();
  });
}

void SecureNetworkListener::acceptNext() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(
      runtime_.makeStrand(),
      [weak = weak_from_this()](const boost::system::error_code& error, tcp::socket socket) {
        auto self = weak.lock();
        if (!self || error == asio::error::operation_aborted) return;
        if (error) {
          // Out of descriptors or a connection reset while queued: pause, then go on.
          auto timer = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(100));
          timer->async_wait([timer, weak](const boost::system::error_code&) {
            if (auto listener = weak.lock()) listener->acceptNext();
          });
          return;
        }
        boost::system::error_code endpointError;
        const auto remote = socket.remote_endpoint(endpointError);
        std::string host = endpointError ? std::string() : remote.address().to_string();
        if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()) {
          host = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string();
        }
        auto channel = core::SecureChannel::make(self->queue_, std::move(socket), self->parameters_);
        self->queue_.post([weak, channel = std::move(channel), host = std::move(host)]() mutable {
          auto listener = weak.lock();
          auto handler = listener && !listener->cancelled_ ? listener->connectionHandler : nullptr;
          if (handler) {
            handler(IncomingConnection{std::move(channel), std::move(host)});
          } else {
            channel->close();
          }
        });
        self->acceptNext();
      });
}

void SecureNetworkListener::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  retry_.cancel();
  // The port is free once the acceptor is closed on its strand; report then.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->queue_.post([weak = std::weak_ptr<SecureNetworkListener>(self)] {
      if (auto listener = weak.lock()) listener->report(State::cancelled);
    });
  });
}

}  // namespace kestrune
