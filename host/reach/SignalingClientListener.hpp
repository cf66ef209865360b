/*
 * Adapts the relay's signaling client to the listening role that the responder drives, and
 * supplies the factory it uses to open a listener for each cycle. Calls pass straight through, so
 * callbacks arrive on whatever thread the client uses.
 */
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/signaling/SignalingClient.hpp"
#include "host/reach/SignalingListening.hpp"

namespace kestrune {

// SignalingListening over the relay client; the client runs on the given
// background io_context and is closed when this goes.
class SignalingClientListener final : public SignalingListening {
 public:
  explicit SignalingClientListener(std::shared_ptr<core::SignalingClient> client)
      : client_(std::move(client)) {}
  // Dropping the last reference to the listener thus ends its connection, even if something else
  // still shares the client.
  ~SignalingClientListener() override { client_->close(); }

  void listen(double window, double pingInterval, core::SignalingClient::OfferHandler handler,
              core::SignalingClient::Completion completion,
              std::shared_ptr<core::OfferReplayGuard> replayGuard) override {
    client_->listen(window, pingInterval, std::move(handler), std::move(completion), std::move(replayGuard));
  }
  void close() override { client_->close(); }

  static SignalingListenerMaker maker(boost::asio::io_context& io,
                                      std::shared_ptr<boost::asio::ssl::context> tls) {
    // The io_context is held by reference and must outlive the returned function, while the TLS
    // context is shared and kept alive by it.
    return [&io,
            tls](const core::SignalingClient::Parameters& parameters) -> std::shared_ptr<SignalingListening> {
      auto client = core::SignalingClient::make(io, tls, parameters);
      // A client that cannot be made becomes a null listener, on which the responder gives up the
      // device's loop until the next start.
      if (!client) return nullptr;
      return std::make_shared<SignalingClientListener>(std::move(*client));
    };
  }

 private:
  std::shared_ptr<core::SignalingClient> client_;
};

}  // namespace kestrune
