/*
 * Sends and receives whole datagrams on a UDP socket it borrows. Each startReceiving() builds a
 * fresh session object that the pending read shares, and receiveNext() re-arms itself after a
 * datagram until the session is marked stopped. That mark, checked before anything else in the
 * handler, keeps a late completion from touching a transport that may already be destroyed.
 */
#include "core/stun/AsioDatagramTransport.hpp"

#include <arpa/inet.h>

#include <boost/asio/buffer.hpp>

namespace kestrune::core {

// One receive session; a stopped one is marked so that a completion already
// queued when it stopped delivers nothing.
struct AsioDatagramTransport::Receiving {
  Bytes buffer;
  boost::asio::ip::udp::endpoint sender;
  std::function<void(ByteView)> onDatagram;
  std::function<void()> onError;
  bool stopped = false;
};

AsioDatagramTransport::AsioDatagramTransport(boost::asio::ip::udp::socket& socket) : socket_(socket) {}

AsioDatagramTransport::~AsioDatagramTransport() {
  stopReceiving();
}

void AsioDatagramTransport::sendTo(ByteView datagram, const sockaddr_in& destination) {
  if (!socket_.is_open()) return;
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4(ntohl(destination.sin_addr.s_addr)),
                                          ntohs(destination.sin_port));
  boost::system::error_code ignored;
  socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ignored);
}

void AsioDatagramTransport::startReceiving(std::size_t maxDatagramBytes,
                                           std::function<void(ByteView)> onDatagram,
                                           std::function<void()> onError) {
  stopReceiving();
  auto receiving = std::make_shared<Receiving>();
  // With a limit of 1280 the buffer holds 1281 bytes, so a completely filled buffer means the
  // datagram was too long.
  receiving->buffer.resize(maxDatagramBytes + 1);
  receiving->onDatagram = std::move(onDatagram);
  receiving->onError = std::move(onError);
  receiving_ = receiving;
  receiveNext(std::move(receiving));
}

void AsioDatagramTransport::stopReceiving() {
  if (!receiving_) return;
  // Marked before the pointer is dropped: the pending handler holds its own reference and looks at
  // this flag.
  receiving_->stopped = true;
  receiving_.reset();
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.cancel(ignored);
}

void AsioDatagramTransport::receiveNext(std::shared_ptr<Receiving> receiving) {
  if (!socket_.is_open()) return;
  // Bound before the capture moves the pointer. Function arguments are evaluated in no fixed
  // order, so reading `receiving` among them could find it empty.
  Receiving& state = *receiving;
  socket_.async_receive_from(
      boost::asio::buffer(state.buffer), state.sender,
      [this, receiving = std::move(receiving)](const boost::system::error_code& error, std::size_t bytes) {
        if (receiving->stopped) return;
        if (error) {
          // A refusal from an unreachable port (ICMP) is reported on the
          // socket too; it ends nothing, as with a datagram lost on the way.
          if (error == boost::asio::error::connection_refused) {
            receiveNext(receiving);
            return;
          }
          receiving->stopped = true;
          if (receiving_ == receiving) receiving_.reset();
          if (receiving->onError) receiving->onError();
          return;
        }
        receiving->onDatagram(ByteView(receiving->buffer.data(), bytes));
        // The callback may have stopped the session or destroyed this transport; the flag lives in
        // the session, so it can be read before `this` is used.
        if (!receiving->stopped) receiveNext(receiving);
      });
}

}  // namespace kestrune::core
