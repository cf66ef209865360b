#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/signaling/SignalingClient.hpp"
#include "core/signaling/SignalingExchanging.hpp"

namespace kestrune::core {

// SignalingExchanging over the relay client, which runs on the given
// io_context; the client is closed when this goes.
class SignalingClientExchanger final : public SignalingExchanging {
 public:
  explicit SignalingClientExchanger(std::shared_ptr<SignalingClient> client) : client_(std::move(client)) {}
  ~SignalingClientExchanger() override { client_->close(); }

  void exchange(SignalingPayload offer, double timeout, Completion completion) override {
    client_->exchange(std::move(offer), timeout, std::move(completion));
  }
  void close() override { client_->close(); }

  // `tls` holds the trust the relay's certificate is checked against.
  static SignalingExchangerMaker maker(boost::asio::io_context& io,
                                       std::shared_ptr<boost::asio::ssl::context> tls) {
    return [&io, tls](const SignalingExchangeSetup& setup)
               -> Expected<std::shared_ptr<SignalingExchanging>, SignalingError> {
      auto client = SignalingClient::make(io, tls, setup);
      if (!client) return Unexpected{client.error()};
      return std::shared_ptr<SignalingExchanging>(
          std::make_shared<SignalingClientExchanger>(std::move(*client)));
    };
  }

 private:
  std::shared_ptr<SignalingClient> client_;
};

}  // namespace kestrune::core
