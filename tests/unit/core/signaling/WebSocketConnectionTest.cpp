// The WebSocket client against a plain loopback server made with Beast: sends
// issued from a send's own completion (as the presence and signaling clients
// chain their opening frames) must queue behind the write in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "core/signaling/WebSocketConnection.hpp"

namespace kestrune::core {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one connection and collects `count` text messages in arrival order.
std::vector<std::string> serveOnce(tcp::acceptor& acceptor, std::size_t count) {
  websocket::stream<tcp::socket> socket(acceptor.accept());
  socket.accept();
  std::vector<std::string> received;
  while (received.size() < count) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    socket.read(buffer, error);
    if (error) break;
    received.push_back(boost::beast::buffers_to_string(buffer.data()));
  }
  // No close handshake: the client has no read pending to answer one.
  boost::system::error_code ignored;
  socket.next_layer().close(ignored);
  return received;
}

TEST(WebSocketConnection, SendsChainedFromCompletionsLeaveOnceEachAndInOrder) {
  asio::io_context serverIO;
  tcp::acceptor acceptor(serverIO, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  auto served = std::async(std::launch::async, [&] { return serveOnce(acceptor, 4); });

  asio::io_context io;
  auto connection = WebSocketConnection::make(asio::make_strand(io), nullptr);
  const std::string address = "ws://127.0.0.1:" + std::to_string(port) + "/room";
  const auto url = boost::urls::parse_uri(address);
  ASSERT_TRUE(url);
  std::vector<std::string> completed;
  connection->connect(*url, {}, [&](boost::system::error_code error) {
    ASSERT_FALSE(error) << error.message();
    // "one" completes while "two" is queued behind it; its completion adds "three",
    // whose completion adds "four".
    connection->send("one", [&](boost::system::error_code error) {
      completed.push_back(error ? "failed" : "one");
      connection->send("three", [&](boost::system::error_code error) {
        completed.push_back(error ? "failed" : "three");
        connection->send(
            "four", [&](boost::system::error_code error) { completed.push_back(error ? "failed" : "four"); });
      });
    });
    connection->send("two",
                     [&](boost::system::error_code error) { completed.push_back(error ? "failed" : "two"); });
  });
  std::thread runner([&] { io.run_for(5s); });
  const auto status = served.wait_for(5s);
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(served.get(), (std::vector<std::string>{"one", "two", "three", "four"}));
  asio::post(io, [&] { connection->close(1000); });
  runner.join();
  EXPECT_EQ(completed, (std::vector<std::string>{"one", "two", "three", "four"}));
}

}  // namespace
}  // namespace kestrune::core
