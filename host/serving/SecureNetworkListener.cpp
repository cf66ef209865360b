/*
 * Binds a secure channel listener and turns the outcome into listener states. start() makes the
 * first attempt: an absent network leads to waiting and a timed new attempt, another error to
 * failed, and success to ready. These reports are posted to the main queue with a weak reference,
 * so one for a destroyed listener is dropped. Once cancelled_ is set, bind outcomes still queued
 * go unreported and new connections are closed.
 */
#include "host/serving/SecureNetworkListener.hpp"

#include <cerrno>

#include "core/channel/SecureChannel.hpp"

namespace kestrune {

using tcp = boost::asio::ip::tcp;

std::shared_ptr<SecureNetworkListener> SecureNetworkListener::make(
    core::MainQueue& queue, core::IoRuntime& runtime,
    std::shared_ptr<core::SecureTransportParameters> parameters, tcp::endpoint endpoint) {
  return std::shared_ptr<SecureNetworkListener>(
      new SecureNetworkListener(queue, runtime, std::move(parameters), endpoint));
}

SecureNetworkListener::SecureNetworkListener(core::MainQueue& queue, core::IoRuntime& runtime,
                                             std::shared_ptr<core::SecureTransportParameters> parameters,
                                             tcp::endpoint endpoint)
    : queue_(queue), runtime_(runtime), parameters_(std::move(parameters)), endpoint_(endpoint) {}

SecureNetworkListener::~SecureNetworkListener() {
  retry_.cancel();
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
  // Stops a retry that was already on its way when cancel() ran.
  if (cancelled_) return;
  std::weak_ptr<SecureNetworkListener> weak = weak_from_this();
  auto listening = core::SecureChannelListener::listen(
      queue_, runtime_, parameters_, endpoint_,
      [weak](std::shared_ptr<core::SecureChannel> channel, std::string host) {
        auto self = weak.lock();
        auto handler = self && !self->cancelled_ ? self->connectionHandler : nullptr;
        if (handler) {
          handler(IncomingConnection{std::move(channel), std::move(host)});
        } else {
          channel->close();
        }
      });
  if (!listening) {
    const auto& error = listening.error();
    // An address already in use (EADDRINUSE), for example, is not in this set, so it ends in
    // failed without a retry.
    const bool networkAbsent =
        error.category() == boost::system::system_category() &&
        (error.value() == EADDRNOTAVAIL || error.value() == ENETDOWN || error.value() == ENETUNREACH);
    if (networkAbsent) {
      queue_.post([weak] {
        // Each failed retry comes through here, but waiting is reported once: on the second
        // failure reported_ is already waiting. cancelled_ is read again because cancel() may run
        // between the post and this call.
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
  channels_ = std::move(listening).value();
  // Stored before ready is posted, so that port() has its value when the handler asks for it.
  port_ = channels_->port();
  queue_.post([weak] {
    if (auto self = weak.lock(); self && !self->cancelled_) self->report(State::ready);
  });
}

void SecureNetworkListener::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  retry_.cancel();
  // The port is free once the acceptor is closed on its strand; report then.
  auto reportCancelled = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->report(State::cancelled);
  };
  // channels_ is null when no bind has succeeded, for example when cancelled while waiting. There
  // is then no acceptor to wait for, so the report is posted directly.
  if (channels_) {
    channels_->stop(std::move(reportCancelled));
  } else {
    queue_.post(std::move(reportCancelled));
  }
}

}  // namespace kestrune
