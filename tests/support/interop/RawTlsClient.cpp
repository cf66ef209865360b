/*
 * Opens a TLS connection to a port on the loopback address with the channel's own pre-shared-key
 * parameters, then sends whatever bytes it is given with no framing added. Every call blocks and
 * reports failure as false or not at all. The TCP connection has to stand before the handshake,
 * and the handshake before the first write; finish() and abort() act on the socket underneath TLS.
 */
#include "tests/support/interop/RawTlsClient.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "core/channel/SecureTransport.hpp"

namespace kestrune::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The order of the members matters: the stream is built from the context and the parameters, so it
// comes last and is destroyed first.
struct RawTlsClient::State {
  State(const core::Uuid& identity, const core::Bytes& secret)
      : parameters(core::SecureTransport::makeParameters({{identity, secret}}, std::chrono::seconds(10))),
        stream(context, parameters->context()) {}

  asio::io_context context;
  std::shared_ptr<core::SecureTransportParameters> parameters;
  asio::ssl::stream<tcp::socket> stream;
};

RawTlsClient::RawTlsClient(std::uint16_t port, const core::Uuid& identity, const core::Bytes& secret)
    : state_(std::make_unique<State>(identity, secret)), port_(port) {}

// Defined here because unique_ptr needs the complete State to delete it.
RawTlsClient::~RawTlsClient() = default;

bool RawTlsClient::connect() {
  return connectTcp() && handshake();
}

bool RawTlsClient::connectTcp() {
  boost::system::error_code error;
  state_->stream.lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
  return !error;
}

bool RawTlsClient::handshake() {
  boost::system::error_code error;
  state_->stream.handshake(asio::ssl::stream_base::client, error);
  return !error;
}

bool RawTlsClient::write(core::ByteView bytes) {
  boost::system::error_code error;
  asio::write(state_->stream, asio::buffer(bytes.data(), bytes.size()), error);
  return !error;
}

void RawTlsClient::finish() {
  boost::system::error_code error;
  // A bare end of stream: the channel treats it like a close notice.
  state_->stream.lowest_layer().shutdown(tcp::socket::shutdown_send, error);
}

void RawTlsClient::abort() {
  boost::system::error_code error;
  auto& socket = state_->stream.lowest_layer();
  // Lingering for zero seconds makes the close send a reset and discard unsent data, so it has to
  // be set before closing.
  socket.set_option(asio::socket_base::linger(true, 0), error);
  socket.close(error);
}

}  // namespace kestrune::test
