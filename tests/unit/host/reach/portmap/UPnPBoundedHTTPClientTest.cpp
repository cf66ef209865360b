/*
 * Runs the bounded HTTP client against a real loopback peer and checks what it accepts, refuses
 * and sends. For each exchange a test builds a CannedServer, asks it for its URL and passes that
 * to exchange(), which starts the request and pumps the manual queue on the test thread until the
 * callback has stored a result. The server's own thread does the blocking accept, read and write,
 * so both ends run side by side. The server must outlive the exchange, and its destructor joins
 * that thread, which may still be waiting for the client to let go of the connection.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/IoRuntime.hpp"
#include "host/reach/portmap/UPnPBoundedHTTPClient.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A one-connection HTTP peer on loopback that answers with fixed bytes, then
// holds the connection open until it is told to go (or closes at once).
class CannedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens before the thread starts, so
  // url() is valid as soon as the constructor returns. The thread starts in the body, not in the
  // initialiser list, because it uses accepted_ and request_, which are declared after thread_.
  CannedServer(std::string answer, bool closeAfterAnswer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, answer = std::move(answer), closeAfterAnswer] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      accepted_ = true;
      asio::streambuf buffer;
      // An empty answer skips the write below, which gives a peer that accepts, reads the head and
      // stays silent.
      asio::read_until(socket, buffer, "\r\n\r\n", ec);
      // read_until may take in bytes past the blank line, so request_ holds the whole head and
      // possibly some of the body. It is filled before the answer is written, so a test reads it
      // after the exchange has ended.
      request_ = std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      if (!answer.empty()) asio::write(socket, asio::buffer(answer), ec);
      if (!closeAfterAnswer) {
        char byte;
        socket.read_some(asio::buffer(&byte, 1), ec);  // until the client goes away
      }
    });
  }
  // The knock takes the place of the client that never came: accept returns, the closed socket
  // ends the reads, and join() can finish. Without it join() would wait forever on the accept.
  ~CannedServer() {
    if (!accepted_) {
      // A blocking accept does not wake up when its socket is closed: knock.
      asio::io_context io;
      tcp::socket knock(io);
      boost::system::error_code ignored;
      knock.connect(acceptor_.local_endpoint(), ignored);
      knock.close(ignored);
    }
    thread_.join();
  }

  UPnPURL url() const {
    const auto port = acceptor_.local_endpoint().port();
    return UPnPURL{"http://127.0.0.1:" + std::to_string(port) + "/d", "127.0.0.1", port, "/d"};
  }
  bool accepted() const { return accepted_; }
  std::string request() const { return request_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::string request_;
};

class UPnPBoundedHTTPClientTest : public ::testing::Test {
 protected:
  // Shutdown comes first, while client and queue still exist. The members go after this body, in
  // reverse order: client, queue, runtime.
  ~UPnPBoundedHTTPClientTest() override { runtime.shutdown(); }

  // Performs one POST and waits for its result. afterStart runs once perform() has returned but
  // before the queue is pumped, which is where a test can cancel a running request. The 5 s guard
  // is longer than the timeouts the tests pass (at most 3 s), so it ends the loop just when no
  // result arrives.
  UPnPHTTPResult exchange(const UPnPURL& url, std::int64_t limit, double timeout = 2,
                          std::shared_ptr<UPnPCancellation> cancellation = nullptr,
                          std::function<void()> afterStart = {}) {
    UPnPHTTPRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"SOAPACTION", "\"x#y\""}};
    request.body = "<e/>";
    std::optional<UPnPHTTPResult> result;
    client.perform(request, timeout, limit, cancellation, [&](UPnPHTTPResult r) { result = std::move(r); });
    if (afterStart) afterStart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!result && std::chrono::steady_clock::now() < until) {
      queue.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(result) << "no result within 5 s";
    // The fallback keeps the test going after the failed expectation. No test here expects
    // noGatewayFound, so it cannot pass for a real result.
    return result.value_or(UPnPHTTPResult{core::Unexpected{UPnPFailure{UPnPError::noGatewayFound()}}});
  }

  // Each entry in fields must bring its own line end; the last one added here closes the head.
  // head(204, "") gives the status line followed directly by the blank line.
  static std::string head(int status, const std::string& fields) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + fields + "\r\n";
  }
  // Turns the error into the UPnPFailure variant, the type that results carry and compare.
  static UPnPFailure failure(UPnPError error) { return error; }

  // The assertion leaves this helper on a mismatch, so neither a value nor an error is read from a
  // result that lacks it. The loop in the calling test still goes on to its next row.
  static void expectSame(const UPnPHTTPResult& actual, const UPnPHTTPResult& expected,
                         const std::string& name) {
    ASSERT_EQ(actual.hasValue(), expected.hasValue()) << name;
    if (expected) {
      EXPECT_EQ(actual->statusCode, expected->statusCode) << name;
      EXPECT_EQ(actual->body, expected->body) << name;
    } else {
      EXPECT_EQ(actual.error(), expected.error()) << name;
    }
  }

  core::IoRuntime runtime{1};
  test::ManualMainQueue queue;
  UPnPBoundedHTTPClient client{runtime.context(), queue};
};

TEST_F(UPnPBoundedHTTPClientTest, AnswersAndBodyLimits) {
  // Sends n bytes as one chunk and then the zero chunk. The size is in hex: 100 is written as 64
  // and 101 as 65.
  const auto chunked = [](std::size_t n) {
    std::ostringstream hex;
    hex << std::hex << n;
    return head(200, "Transfer-Encoding: chunked\r\n") + hex.str() + "\r\n" + std::string(n, 'b') +
           "\r\n0\r\n\r\n";
  };
  struct Row {
    std::string name;
    std::string answer;
    // With false the connection stays open after the answer, so the client has to reach its
    // verdict from the bytes alone, not from the end of the stream.
    bool close;
    std::int64_t limit;
    UPnPHTTPResult expected;
  };
  // The caller's limit is itself bounded: 70000 is refused although its row allows 100000, and
  // limit 0 still lets one byte through. The limit counts decoded body bytes, so 100 chunked bytes
  // pass despite the framing around them. A redirect status wins over the size, as 302 with 999999
  // declared bytes shows, and 304 is treated as a redirect too.
  const std::vector<Row> rows = {
      {"204 without body", head(204, ""), true, 100, UPnPHTTPResponse{204, ""}},
      {"500 with body", head(500, "Content-Length: 3\r\n") + "err", true, 100, UPnPHTTPResponse{500, "err"}},
      {"declared length at the limit", head(200, "Content-Length: 100\r\n") + std::string(100, 'b'), true,
       100, UPnPHTTPResponse{200, std::string(100, 'b')}},
      {"declared length one past the limit, refused before the body", head(200, "Content-Length: 101\r\n"),
       false, 100, core::Unexpected{failure(UPnPError::responseTooLarge())}},
      {"declared 70000 against 65536", head(200, "Content-Length: 70000\r\n"), false, 100000,
       core::Unexpected{failure(UPnPError::responseTooLarge())}},
      {"chunked at the limit", chunked(100), false, 100, UPnPHTTPResponse{200, std::string(100, 'b')}},
      {"chunked one past the limit", chunked(101), false, 100,
       core::Unexpected{failure(UPnPError::responseTooLarge())}},
      {"until close, one past the limit", head(200, "Connection: close\r\n") + std::string(101, 'b'), true,
       100, core::Unexpected{failure(UPnPError::responseTooLarge())}},
      {"limit 0 counts as 1", head(200, "Content-Length: 1\r\n") + "b", true, 0, UPnPHTTPResponse{200, "b"}},
      {"301", head(301, "Location: http://192.168.1.9/\r\nContent-Length: 0\r\n"), false, 100,
       core::Unexpected{failure(UPnPError::redirectRejected())}},
      {"304", head(304, ""), false, 100, core::Unexpected{failure(UPnPError::redirectRejected())}},
      {"redirect declaring a huge body", head(302, "Content-Length: 999999\r\n"), false, 100,
       core::Unexpected{failure(UPnPError::redirectRejected())}},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 100,
       core::Unexpected{failure(UPnPError::invalidURL())}},
      {"head over 16 KiB", head(200, "X-Pad: " + std::string(17000, 'p') + "\r\n"), false, 100,
       core::Unexpected{failure(UPnPError::responseTooLarge())}},
  };
  for (const auto& row : rows) {
    // A server takes one connection, so each row needs a fresh one.
    CannedServer server(row.answer, row.close);
    expectSame(exchange(server.url(), row.limit), row.expected, row.name);
  }
}

TEST_F(UPnPBoundedHTTPClientTest, SendsTheRequestAsBuilt) {
  CannedServer server(head(200, "Content-Length: 0\r\n"), true);
  const auto url = server.url();
  ASSERT_TRUE(exchange(url, 100));
  const std::string request = server.request();
  // rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(request.rfind("POST /d HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(url.port) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("SOAPACTION: \"x#y\"\r\n"), std::string::npos);
  // The body "<e/>" is 4 bytes long.
  EXPECT_NE(request.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Cookie"), std::string::npos);
}

TEST_F(UPnPBoundedHTTPClientTest, DeadlineAndCancellation) {
  {
    CannedServer silent("", false);
    const auto start = std::chrono::steady_clock::now();
    const auto result = exchange(silent.url(), 100, 0.3);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<UPnPNetworkError>(result.error()));
    // Well above the 0.3 s deadline but below the 5 s guard in exchange(), so a slow machine
    // passes and an ignored deadline does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  {
    CannedServer silent("", false);
    auto cancellation = std::make_shared<UPnPCancellation>();
    const auto result = exchange(silent.url(), 100, 3, cancellation, [&] {
      // The pause gives the request time to get under way before it is cancelled, far ahead of its
      // 3 s timeout.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancellation->cancel();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure(UPnPError::cancelled()));
  }
  {
    // This server would answer 200, so a cancellation that was ignored would show up as a success.
    CannedServer server(head(200, "Content-Length: 0\r\n"), true);
    auto cancellation = std::make_shared<UPnPCancellation>();
    cancellation->cancel();
    const auto result = exchange(server.url(), 100, 3, cancellation);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure(UPnPError::cancelled()));
    // Leaves time for a late connection to arrive before the check that none was made.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(server.accepted());
  }
}

}  // namespace
}  // namespace kestrune
