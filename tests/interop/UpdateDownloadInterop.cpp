// The update engine against a local HTTPS server this test runs over TLS with
// a CA it makes with openssl, and manifests signed with the openssl command
// line: manifest verification, the checker with its deferral, the transport's
// bounds, redirects and time limits, and the downloader's files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/base/Crypto.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "core/update/MacReleaseManifest.hpp"
#include "host/update/BoundedHTTPSDownloadTransport.hpp"
#include "host/update/BoundedHTTPSManifestFetcher.hpp"
#include "host/update/UpdateChecker.hpp"
#include "host/update/UpdateDownloader.hpp"
#include "platform/xdg/XdgInstallerOpener.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/ReadFile.hpp"
#include "tests/support/interop/TestCertificates.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::Bytes;
using core::UpdateVerificationError;
using test::ManualMainQueue;
using test::pumpUntil;

// True only when the shell reports exit status 0. The redirection binds to the last command of a
// pipeline or && list, and a pipeline's status is that of its last command, which the grep check
// in the package test relies on.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void writeFile(const fs::path& path, const std::string& contents) {
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // command started next reads it. Existing contents are replaced.
  std::ofstream(path, std::ios::binary) << contents;
}

// What the server answers on one path: a raw head, a body, and how it behaves.
struct Route {
  std::string head;  // status line and headers, without the blank line
  std::string body;
  // Slept after each chunk, the last one included.
  std::chrono::milliseconds pauseBetweenChunks{0};
  // Also the step of the sending loop, so it must be above zero for a body that is not empty.
  std::size_t chunkSize = 16 * 1024;
  // Sends the head and then nothing, holding the connection open until the client closes it or the
  // server stops.
  bool stallAfterHead = false;
};

// With announce false there is no Content-Length, so the client learns the size only by reading
// until the connection closes. That is how the tests reach the byte-counting bound instead of the
// check of the announced length.
Route ok(std::string body, bool announce = true) {
  Route route;
  route.head = "HTTP/1.1 200 OK\r\nConnection: close";
  if (announce) route.head += "\r\nContent-Length: " + std::to_string(body.size());
  route.body = std::move(body);
  return route;
}

// The reason phrase stays "Found" for other codes too; the tests vary only the number. The
// location may be relative, as in "/target".
Route redirect(const std::string& location, int status = 302) {
  return Route{"HTTP/1.1 " + std::to_string(status) + " Found\r\nLocation: " + location +
                   "\r\nContent-Length: 0\r\nConnection: close",
               "",
               {},
               16 * 1024,
               false};
}

// A small HTTPS server on 127.0.0.1: one thread per connection, answers from a
// route table, closes after each answer.
class TestHTTPSServer {
 public:
  explicit TestHTTPSServer(const test::TestCertificates& certificates)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The certificate and key are loaded before the accept thread starts, because the connection
    // threads it creates use the same TLS context. The acceptor is already bound and listening by
    // then, so port() and url() are valid as soon as the constructor returns.
    tls_.use_certificate_chain_file(certificates.certificateFile.string());
    tls_.use_private_key_file(certificates.keyFile.string(), asio::ssl::context::pem);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHTTPSServer() {
    // Set before the waking connection is made: the accept loop looks at the flag right after
    // accept returns, and would otherwise serve that connection and block again.
    stopping_ = true;
    // A blocking accept does not see the acceptor close: wake it with a
    // connection, and close the acceptor only once its thread has left it.
    boost::system::error_code ignored;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ignored);
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
  }

  // The port was bound as 0, so this is the number the kernel picked.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Replaces an earlier route on the same path. Connection threads read the table, hence the lock;
  // an answer already under way keeps the copy it took.
  void route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  // Counts requests read after a completed handshake, including those for paths without a route. A
  // path that was never asked for gives 0, since the map creates the missing entry with that
  // value.
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      // Shared with the connection's thread, which outlives this turn of the loop; the TLS stream
      // there only refers to the socket.
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      // The connection that the destructor makes to wake this thread ends here and is never
      // served.
      if (error || stopping_) return;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, socket] { serve(socket); });
    }
  }

  // Answers one request on its own thread. A client that breaks off the handshake returns before
  // anything is counted, which lets the trust test tell a refused certificate from a request that
  // was sent.
  void serve(const std::shared_ptr<asio::ip::tcp::socket>& socket) {
    asio::ssl::stream<asio::ip::tcp::socket&> stream(*socket, tls_);
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) return;
    asio::streambuf request;
    asio::read_until(stream, request, "\r\n\r\n", error);
    if (error) return;
    // Only the first two words of the request line matter: "GET /target HTTP/1.1" gives the method
    // "GET" and the target "/target". The headers are left unread in the buffer.
    std::istream lines(&request);
    std::string method, target;
    lines >> method >> target;
    Route route;
    {
      // The route is copied out under the lock and sent without it, so a slow or stalled answer
      // does not hold up other connections or the test's own calls to route() and requests().
      std::lock_guard lock(mutex_);
      ++hits_[target];
      const auto found = routes_.find(target);
      route = found != routes_.end() ? found->second
                                     : Route{"HTTP/1.1 404 Not Found\r\nContent-Length: 0", "", {}, 1, false};
    }
    asio::write(stream, asio::buffer(route.head + "\r\n\r\n"), error);
    if (route.stallAfterHead) {
      while (!stopping_ && !error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A client that gave up is seen as a failed zero-length probe of the socket.
        char probe;
        // recv gives 0 once the peer has closed and nothing is left to read. A waiting byte gives
        // 1 and stays in place because of MSG_PEEK, and an idle connection gives -1 at once
        // because of MSG_DONTWAIT; in both cases the stall goes on.
        if (::recv(socket->native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
      }
      return;
    }
    // The last chunk is cut to what remains: 300,000 bytes in chunks of 16,384 go out as 18 full
    // ones and one of 5,088. An empty body, as in redirects and the 204 answer, skips the loop.
    for (std::size_t at = 0; at < route.body.size() && !error && !stopping_; at += route.chunkSize) {
      asio::write(stream,
                  asio::buffer(route.body.data() + at, std::min(route.chunkSize, route.body.size() - at)),
                  error);
      if (route.pauseBetweenChunks.count() > 0) std::this_thread::sleep_for(route.pauseBetweenChunks);
    }
    // Sends the TLS close notification, so that a body without an announced length has a proper
    // end and does not look cut off.
    stream.shutdown(error);
  }

  // Declared before the acceptor, which is built on it; members are initialized in this order.
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Atomic because the accept and connection threads read it without taking the mutex.
  std::atomic<bool> stopping_{false};
  // Guards workers_, routes_ and hits_, which the test's thread and the server's threads share.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

// The same size and seed give the same bytes on every run. The state wraps modulo 2^32 and the top
// byte is taken, because the low bits of such a generator repeat after short periods. Seed 1
// becomes 1,015,568,748, whose top byte is 60, so the body starts with '<'.
std::string randomBody(std::size_t size, std::uint32_t seed) {
  std::string body(size, '\0');
  for (auto& c : body) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return body;
}

std::string sha256Hex(const std::string& data) {
  return core::hexString(
      core::Crypto::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

// Counts direct entries of any kind, folders included. The iterator throws when the folder does
// not exist, so callers test for downloads_ first wherever it may not have been made.
std::size_t filesIn(const fs::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

// Gives each test its own server, CA, transport and folders. Transport tests use transfer(), which
// waits for callbacks without the main queue; checker and downloader tests must pump queue_, or
// their results never arrive.
class UpdateDownloadInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run("command -v openssl")) {
      if (test::underCI()) FAIL() << "openssl is not installed";
      GTEST_SKIP() << "openssl is not installed";
    }
    // The process id keeps parallel runs apart. Tests within one process reuse the name, so
    // whatever is left there is cleared first.
    dir_ = fs::temp_directory_path() / ("update-interop-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    test::TestCertificates certificates;
    ASSERT_TRUE(certificates.make(dir_, "update"));
    server_ = std::make_unique<TestHTTPSServer>(certificates);
    // Only this context is given the test's CA; the trust test makes one without it to see the
    // same server refused.
    tls_ = BoundedHTTPSDownloadTransport::makeTlsContext(certificates.caFile.string());
    // The stall test must fail within 8 seconds, well before the 20 of the second limit, so it is
    // the 2-second limit that has to end it.
    transport_ = std::make_shared<BoundedHTTPSDownloadTransport>(
        runtime_.context(), tls_,
        BoundedHTTPSDownloadTransport::Limits{std::chrono::seconds(2), std::chrono::seconds(20)});
    // Only the temporary folder is made here. The downloads folder is left for the downloader to
    // create, as the package test needs it to, and the failure tests accept that it may not exist.
    temporary_ = dir_ / "tmp";
    downloads_ = dir_ / "Downloads";
    fs::create_directories(temporary_);
  }

  void TearDown() override {
    // The server goes first, which ends its stalled or slow answers and joins its threads before
    // the client side is shut down.
    server_.reset();
    workers_.shutdown();
    runtime_.shutdown();
    // TearDown also runs after a SetUp that stopped at the openssl check, and then there is no
    // folder to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  struct TransferResult {
    std::optional<UpdateFailure> failure;
    std::string body;
    // Needed because an empty failure means success as well as not finished yet.
    bool done = false;
  };

  // One transfer through the transport, waited for on this thread.
  TransferResult transfer(const std::string& url, std::int64_t maxBytes) {
    // The result and its mutex are shared with the callbacks, so one that arrives after the wait
    // has been given up still finds them alive. The lock is there because this thread polls while
    // the callbacks may run on the runtime's threads.
    auto result = std::make_shared<TransferResult>();
    auto mutex = std::make_shared<std::mutex>();
    transport_->download(
        url, maxBytes,
        [result, mutex](core::ByteView chunk, std::optional<std::int64_t>,
                        const UpdateDownloadTransport::ChunkDone& done) {
          {
            std::lock_guard lock(*mutex);
            result->body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          }
          // Called after the lock is released: if it led straight to the next callback on this
          // thread, that one would lock a mutex that is not recursive a second time.
          done(std::nullopt);
        },
        [result, mutex](std::optional<UpdateFailure> failure) {
          std::lock_guard lock(*mutex);
          result->failure = failure;
          result->done = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(*mutex);
        if (result->done) return *result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "transfer did not end";
    return *result;
  }

  // An empty path selects the fixture's own folder. The engine takes the transport that transport_
  // holds at this moment, so a test that wants other limits must replace transport_ before calling
  // this.
  std::shared_ptr<UpdateDownloader> downloader(fs::path temporary = {}, fs::path destination = {}) {
    UpdateDownloader::Options options;
    options.temporaryDirectory = [t = temporary.empty() ? temporary_ : temporary] { return t; };
    options.destinationDirectory = [d = destination.empty() ? downloads_ : destination] { return d; };
    options.runInBackground = [this](std::function<void()> work) { return workers_.post(std::move(work)); };
    return std::make_shared<UpdateDownloader>(queue_, transport_, std::move(options));
  }

  // What one download reported. The fields have no lock, so the callbacks must come through
  // queue_, on the thread that pumps it. An empty result means that the download has not finished.
  struct DownloadRun {
    std::vector<double> progress;
    bool verifying = false;
    std::optional<core::Expected<fs::path, UpdateFailure>> result;
    std::shared_ptr<UpdateTransferControl> control;
  };

  std::shared_ptr<DownloadRun> startDownload(UpdateDownloader& engine, const MacReleaseManifest& manifest,
                                             bool sessionActive = false) {
    // Held by the callbacks as well as the caller, so the record lasts as long as either needs it.
    // Within this function the name hides the run() helper that starts commands.
    auto run = std::make_shared<DownloadRun>();
    UpdateDownloading::Callbacks callbacks;
    callbacks.isSessionActive = [sessionActive] { return sessionActive; };
    callbacks.onProgress = [run](double p) { run->progress.push_back(p); };
    callbacks.onVerifying = [run] { run->verifying = true; };
    callbacks.onFinished = [run](core::Expected<fs::path, UpdateFailure> result) {
      run->result = std::move(result);
    };
    run->control = engine.download(manifest, std::move(callbacks));
    return run;
  }

  std::shared_ptr<DownloadRun> downloadAndWait(UpdateDownloader& engine, const MacReleaseManifest& manifest,
                                               bool sessionActive = false) {
    auto run = startDownload(engine, manifest, sessionActive);
    // The wait is longer than the longest transfer limit in these tests, 90 seconds, so a stuck
    // transfer should end with the transport's own failure and not here.
    EXPECT_TRUE(pumpUntil(
        queue_, [&] { return run->result.has_value(); }, std::chrono::seconds(100)));
    return run;
  }

  // The digest and size describe the body passed in, not what the route serves; the failure tests
  // use that gap to promise one body and send another. The signature stays empty, so tests of the
  // checker have to sign the manifest themselves.
  MacReleaseManifest manifestFor(const std::string& path, const std::string& body, std::int64_t size = -1) {
    MacReleaseManifest m;
    m.version = "1.4.2";
    m.build = 7;
    m.minimumMacOS = "12";
    m.publishedAt = "2026-12-16";
    // The spaces around the address are deliberate: a download has to succeed with them. The
    // signing tests put the bare address in its place.
    m.dmgURL = "  " + server_->url(path) + " ";
    m.sha256 = sha256Hex(body);
    m.sizeBytes = size < 0 ? static_cast<std::int64_t>(body.size()) : size;
    return m;
  }

  static UpdateVerificationError errorOf(const DownloadRun& run) {
    // The run must have finished with an error. A cancelled one holds another alternative, and the
    // get below would then throw.
    EXPECT_TRUE(run.result && !*run.result);
    return std::get<UpdateVerificationError>(run.result->error());
  }

  fs::path dir_;
  fs::path temporary_;
  fs::path downloads_;
  // Declared before transport_, which is built on its context: members are destroyed in reverse,
  // so the transport goes first.
  core::IoRuntime runtime_{2};
  core::WorkerPool workers_{"update-test", 2};
  ManualMainQueue queue_;
  std::unique_ptr<TestHTTPSServer> server_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<BoundedHTTPSDownloadTransport> transport_;
};

// ---- Manifests signed with the openssl command line ---------------------------------

// Signs the manifest's canonical text with `openssl pkeyutl -sign -rawin`.
std::string opensslSign(const fs::path& dir, const fs::path& key, const MacReleaseManifest& manifest) {
  // The manifest must have a canonical form, since the optional is dereferenced unchecked. Every
  // field that the text covers has to be final before signing, or the signature no longer matches.
  const auto data = *manifest.canonicalSignedData();
  writeFile(dir / "signed.txt", std::string(data.begin(), data.end()));
  if (!run("openssl pkeyutl -sign -rawin -inkey " + key.string() + " -in " + (dir / "signed.txt").string() +
           " -out " + (dir / "signature.bin").string())) {
    // An empty signature stands for failure.
    return {};
  }
  const auto signature = test::readFile(dir / "signature.bin");
  return core::base64Encode(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()));
}

// The raw 32-byte public key: the tail of its DER SubjectPublicKeyInfo.
Bytes opensslPublicKey(const fs::path& dir, const fs::path& key) {
  run("openssl pkey -in " + key.string() + " -pubout -outform DER -out " + (dir / "public.der").string());
  const auto der = test::readFile(dir / "public.der");
  // Too little output gives an empty key, which the size check in the signing test turns into a
  // failure.
  if (der.size() < 32) return {};
  return Bytes(der.end() - 32, der.end());
}

TEST_F(UpdateDownloadInterop, ManifestSignedWithOpensslVerifiesAndTheCheckerDefersItDuringASession) {
  const auto key = dir_ / "signer.pem";
  const auto otherKey = dir_ / "other.pem";
  ASSERT_TRUE(run("openssl genpkey -algorithm ed25519 -out " + key.string()));
  ASSERT_TRUE(run("openssl genpkey -algorithm ed25519 -out " + otherKey.string()));
  const auto publicKey = opensslPublicKey(dir_, key);
  ASSERT_EQ(publicKey.size(), 32u);

  auto manifest = manifestFor("/installer.deb", "payload");
  // Replaced before signing, because the signature has to match the manifest as it is served.
  manifest.dmgURL = server_->url("/installer.deb");
  manifest.signature = opensslSign(dir_, key, manifest);
  ASSERT_FALSE(manifest.signature.empty());
  EXPECT_TRUE(core::verifyReleaseSignature(manifest, publicKey));

  // Any changed byte of the signed text, another signer, or a cut signature fail.
  auto changed = manifest;
  // Flips the lowest bit of the first digit, so '2' becomes '3' and the date still looks like a
  // date; only the signature gives the change away.
  changed.publishedAt[0] ^= 0x01;
  EXPECT_FALSE(core::verifyReleaseSignature(changed, publicKey));
  EXPECT_FALSE(core::verifyReleaseSignature(manifest, opensslPublicKey(dir_, otherKey)));
  auto cut = manifest;
  // An Ed25519 signature has 64 bytes, so keeping 63 drops just the last one. It is encoded again,
  // so the text is valid base64 and only its length is wrong.
  const auto raw = *core::base64Decode(manifest.signature);
  cut.signature = core::base64Encode(core::ByteView(raw.data(), 63));
  EXPECT_FALSE(core::verifyReleaseSignature(cut, publicKey));

  // The checker over the real fetcher: a newer release during a session is held back.
  server_->route("/manifest.json", ok(manifest.toJson().dump()));
  // The other key signs the unchanged manifest: a well-formed signature, but from a signer that
  // the checker does not know.
  auto forged = manifest;
  forged.signature = opensslSign(dir_, otherKey, manifest);
  server_->route("/forged.json", ok(forged.toJson().dump()));
  // 65,537 bytes is one more than 64 KiB, and without a Content-Length the size shows only as the
  // bytes arrive.
  server_->route("/huge.json", ok(std::string(65'537, ' '), false));
  server_->route("/to-http.json",
                 redirect("http://127.0.0.1:" + std::to_string(server_->port()) + "/manifest.json"));
  server_->route("/moved.json", redirect("/manifest.json", 301));

  auto fetcher = std::make_shared<BoundedHTTPSManifestFetcher>(queue_, transport_);
  // The checker's first function reads this variable by reference, so assigning a new address
  // below redirects the next check without building another checker.
  std::string address = server_->url("/manifest.json");
  // The running program is given as version 1.4.1, build 99, against a release 1.4.2 with build 7.
  // The release is still offered, so a higher version outweighs a lower build number.
  auto checker = UpdateChecker::make(
      {[&] { return std::optional<std::string>(address); }, [&] { return std::optional<Bytes>(publicKey); },
       [] { return std::pair<std::string, std::int64_t>("1.4.1", 99); }},
      fetcher);
  std::vector<UpdateState> states;
  checker->onStateChange = [&](const UpdateState& state) { states.push_back(state); };
  // Relies on check() entering Checking before it returns when it starts a fetch; otherwise the
  // wait would end at once with the state of the previous check.
  auto checkWith = [&](bool session) {
    checker->check([session] { return session; });
    EXPECT_TRUE(pumpUntil(
        queue_, [&] { return !std::holds_alternative<UpdateState::Checking>(checker->state().value); }));
    return checker->state();
  };

  EXPECT_EQ(checkWith(true), UpdateState{UpdateState::DeferredDuringSession{manifest}});
  // Takes effect without pumping the queue: the manifest that was held back is offered as it is,
  // with no second fetch.
  checker->releaseDeferredUpdate();
  EXPECT_EQ(checker->state(), UpdateState{UpdateState::Available{manifest}});
  EXPECT_EQ(checkWith(false), UpdateState{UpdateState::Available{manifest}});
  EXPECT_EQ(states.size(), 5u);  // checking, deferred, available, checking, available

  address = server_->url("/moved.json");
  EXPECT_EQ(checkWith(false), UpdateState{UpdateState::Available{manifest}});
  address = server_->url("/forged.json");
  // A bad signature has its own message. The oversized answer and the redirect to plain HTTP below
  // share a general one, which says that the update information could not be checked.
  EXPECT_EQ(checkWith(false), UpdateState{UpdateState::Failed{"업데이트 서명 검증에 실패했습니다."}});
  address = server_->url("/huge.json");
  EXPECT_EQ(checkWith(false), UpdateState{UpdateState::Failed{"업데이트 정보를 확인하지 못했습니다."}});
  address = server_->url("/to-http.json");
  EXPECT_EQ(checkWith(false), UpdateState{UpdateState::Failed{"업데이트 정보를 확인하지 못했습니다."}});
  // An address that is not HTTPS counts as no configuration at all, not as a failed check.
  address = "http://127.0.0.1/manifest.json";
  EXPECT_EQ(checkWith(false), UpdateState{UpdateState::Unconfigured{}});
}

// ---- Transport ------------------------------------------------------------------

TEST_F(UpdateDownloadInterop, BodyAtTheBoundPassesAndOneByteMoreFails) {
  // Exactly as long as the limit, and sent without a Content-Length, so the transport has to count
  // the bytes and still accept the last one.
  const auto exact = randomBody(100'000, 1);
  server_->route("/exact", ok(exact, false));
  server_->route("/over", ok(randomBody(100'001, 2), false));
  server_->route("/announced-over", ok(randomBody(100'001, 3)));
  server_->route("/no-content", Route{"HTTP/1.1 204 No Content\r\nConnection: close", "", {}, 1, false});

  const auto passed = transfer(server_->url("/exact"), 100'000);
  EXPECT_FALSE(passed.failure);
  EXPECT_EQ(passed.body, exact);

  const auto over = transfer(server_->url("/over"), 100'000);
  ASSERT_TRUE(over.failure);
  EXPECT_EQ(*over.failure, UpdateFailure{UpdateVerificationError::oversizedResponse()});
  // Part of the body may have been handed over before the excess was noticed, but never more than
  // the limit.
  EXPECT_LE(over.body.size(), 100'000u);

  const auto announced = transfer(server_->url("/announced-over"), 100'000);
  EXPECT_EQ(announced.failure, UpdateFailure{UpdateVerificationError::oversizedResponse()});
  // Here the announced 100,001 is enough to refuse the answer, so not one chunk is delivered.
  EXPECT_TRUE(announced.body.empty());

  // A 204 is not taken for a successful download of an empty body.
  EXPECT_EQ(transfer(server_->url("/no-content"), 10).failure,
            UpdateFailure{UpdateVerificationError::networkFailure()});
  // The error kind shows that the address was refused for its form; a failed connection would
  // count as a network failure.
  EXPECT_EQ(transfer("http://127.0.0.1:1/x", 10).failure,
            UpdateFailure{UpdateVerificationError::invalidURL()});
}

TEST_F(UpdateDownloadInterop, RedirectsAreFollowedOnlyToAllowedAddresses) {
  const std::string base = "127.0.0.1:" + std::to_string(server_->port());
  server_->route("/target", ok("target body"));
  server_->route("/to-https", redirect("https://localhost:" + std::to_string(server_->port()) + "/target"));
  server_->route("/relative", redirect("/target", 307));
  server_->route("/to-http", redirect("http://" + base + "/target"));
  server_->route("/to-user", redirect("https://user@" + base + "/target"));
  server_->route("/to-fragment", redirect("https://" + base + "/target#part"));
  server_->route("/loop", redirect("/loop"));

  EXPECT_EQ(transfer(server_->url("/to-https"), 100).body, "target body");
  EXPECT_EQ(transfer(server_->url("/relative"), 100).body, "target body");
  // The two allowed redirects have already reached the target, so the refused ones are measured
  // against this count and not against zero.
  const int before = server_->requests("/target");
  for (const auto* path : {"/to-http", "/to-user", "/to-fragment", "/loop"}) {
    const auto refused = transfer(server_->url(path), 100);
    EXPECT_EQ(refused.failure, UpdateFailure{UpdateVerificationError::networkFailure()}) << path;
  }
  EXPECT_EQ(server_->requests("/target"), before);
  // The first request plus one for each redirect followed: with a maximum of 5 the server would
  // see 6. The redirect after that is refused without another request.
  EXPECT_EQ(server_->requests("/loop"), BoundedHTTPSDownloadTransport::maximumRedirects + 1);
}

TEST_F(UpdateDownloadInterop, AServerThatStallsOrIsNotTrustedFails) {
  // The announced 1,000 bytes are within the limit of 2,000, so only the silence after the head
  // can make this transfer fail.
  Route stall = ok(std::string(1000, 'x'));
  stall.stallAfterHead = true;
  server_->route("/stall", stall);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(transfer(server_->url("/stall"), 2000).failure,
            UpdateFailure{UpdateVerificationError::networkFailure()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

  // The same server without its CA among the trusted ones.
  server_->route("/plain", ok("body"));
  BoundedHTTPSDownloadTransport untrusted(runtime_.context(), BoundedHTTPSDownloadTransport::makeTlsContext(),
                                          BoundedHTTPSDownloadTransport::Limits{});
  // The callback stores the failure first and then sets this flag, so once the waiting thread sees
  // it set, the failure can be read.
  std::atomic<bool> done{false};
  std::optional<UpdateFailure> failure;
  untrusted.download(
      server_->url("/plain"), 100,
      [](core::ByteView, std::optional<std::int64_t>, const UpdateDownloadTransport::ChunkDone& done) {
        done(std::nullopt);
      },
      [&](std::optional<UpdateFailure> f) {
        failure = f;
        done = true;
      });
  // Waits 5 seconds at most, in 500 steps of 10 ms.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(failure, UpdateFailure{UpdateVerificationError::networkFailure()});
  // The client gave up during the handshake, so no request line, and with it no path, was ever
  // sent.
  EXPECT_EQ(server_->requests("/plain"), 0);
}

// ---- Downloader -------------------------------------------------------------------

TEST_F(UpdateDownloadInterop, DownloadReportsProgressAndPlacesAReadableFileUnderAFreeName) {
  const auto body = randomBody(2'000'000, 9);
  Route slowish = ok(body);
  slowish.chunkSize = 2000;  // a thousand chunks
  server_->route("/KestruneHost.deb", slowish);
  fs::create_directories(downloads_);
  writeFile(downloads_ / "KestruneHost-1.4.2.deb", "someone else's");
  writeFile(downloads_ / "KestruneHost-1.4.2-2.deb", "another");
  // A symbolic link takes up the name too. The download must neither replace it nor write through
  // it to the file it points at.
  fs::create_symlink("/etc/passwd", downloads_ / "KestruneHost-1.4.2-3.deb");

  auto engine = downloader();
  const auto run = downloadAndWait(*engine, manifestFor("/KestruneHost.deb", body));
  ASSERT_TRUE(run->result && *run->result) << "download failed";
  // The plain name, -2 and -3 are taken, and numbering starts at 2, so -4 is the first free one.
  EXPECT_EQ(**run->result, downloads_ / "KestruneHost-1.4.2-4.deb");
  EXPECT_EQ(test::readFile(**run->result), body);
  struct stat info {};
  ASSERT_EQ(::stat((**run->result).c_str(), &info), 0);
  // The owner may write and everyone may read, so a program running as another user can open the
  // package.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(test::readFile(downloads_ / "KestruneHost-1.4.2.deb"), "someone else's");
  EXPECT_TRUE(fs::is_symlink(downloads_ / "KestruneHost-1.4.2-3.deb"));
  EXPECT_TRUE(run->verifying);
  ASSERT_FALSE(run->progress.empty());
  // A thousand chunks must not give a thousand reports. Steps of about 0.01 up to 0.99 leave room
  // for 100 at most, counting one at zero.
  EXPECT_LE(run->progress.size(), 100u);
  // Progress stops short of 1, because verifying and placing the file still follow the transfer.
  EXPECT_LE(run->progress.back(), 0.99);
  EXPECT_GE(run->progress.back(), 0.9);
  // The bound is just under 0.01 to allow for rounding in the subtraction.
  for (std::size_t i = 1; i < run->progress.size(); ++i)
    EXPECT_GE(run->progress[i] - run->progress[i - 1], 0.0099);
  EXPECT_EQ(filesIn(temporary_), 0u);
}

TEST_F(UpdateDownloadInterop, EveryFailureLeavesNoTemporaryFile) {
  const auto body = randomBody(300'000, 4);
  auto wrongByte = body;
  // One flipped bit with the length unchanged, so nothing but the digest can catch it.
  wrongByte[1234] ^= 0x40;
  server_->route("/wrong-byte", ok(wrongByte));
  // Announces its own length of 299,999 truthfully. The transfer itself succeeds, and the missing
  // byte shows up as a wrong digest, not as a network failure.
  server_->route("/short", ok(body.substr(0, body.size() - 1)));
  // Announces fewer bytes than it sends: only the announced ones make the body.
  Route lyingShort = ok(body + "trailing");
  lyingShort.head =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size() - 10);
  server_->route("/announces-less", lyingShort);
  // Announces the right size, sends less and hangs up.
  Route lyingLong = ok(body.substr(0, body.size() - 10));
  lyingLong.head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size());
  server_->route("/announces-more", lyingLong);
  // One byte more than the size in the manifest, which serves as the transfer's limit. It is sent
  // once without and once with its length, to reach both size checks.
  server_->route("/too-long", ok(body + "x", false));
  server_->route("/announced-too-long", ok(body + "x"));

  // One engine runs all the cases, so a failed download must also leave it fit for the next.
  auto engine = downloader();
  const std::vector<std::pair<std::string, UpdateVerificationError>> cases = {
      {"/wrong-byte", UpdateVerificationError::invalidDMGDigest()},
      {"/short", UpdateVerificationError::invalidDMGDigest()},
      {"/announces-less", UpdateVerificationError::invalidDMGDigest()},
      {"/announces-more", UpdateVerificationError::networkFailure()},
      {"/too-long", UpdateVerificationError::oversizedResponse()},
      {"/announced-too-long", UpdateVerificationError::oversizedResponse()},
  };
  for (const auto& [path, expected] : cases) {
    const auto run = downloadAndWait(*engine, manifestFor(path, body));
    EXPECT_EQ(errorOf(*run), expected) << path;
    EXPECT_EQ(filesIn(temporary_), 0u) << path;
  }
  EXPECT_FALSE(fs::exists(downloads_) && filesIn(downloads_) > 0);

  // Refused before any file is made.
  auto http = manifestFor("/short", body);
  http.dmgURL = "http://127.0.0.1/x.deb";
  EXPECT_EQ(errorOf(*downloadAndWait(*engine, http)), UpdateVerificationError::invalidURL());
  // The last argument reports an active session. The route would give a digest error if it were
  // fetched, so the error kind shows that the session is looked at first.
  EXPECT_EQ(errorOf(*downloadAndWait(*engine, manifestFor("/short", body), true)),
            UpdateVerificationError::sessionActive());
  EXPECT_EQ(filesIn(temporary_), 0u);
}

TEST_F(UpdateDownloadInterop, CancellingBeforeOrDuringTheTransferLeavesNoTemporaryFile) {
  const auto body = randomBody(400'000, 5);
  Route slow = ok(body);
  // 400,000 bytes in chunks of 4,000 make 100 chunks, and 20 ms after each stretch the transfer to
  // 2 seconds or more: time enough to cancel it midway, yet far below the transport's 20-second
  // limit.
  slow.chunkSize = 4000;
  slow.pauseBetweenChunks = std::chrono::milliseconds(20);
  server_->route("/slow", slow);
  auto engine = downloader();

  auto early = startDownload(*engine, manifestFor("/slow", body));
  // Cancelled before the queue has been pumped even once. The outcome still arrives through
  // onFinished, as a cancellation and not as an error.
  early->control->cancel();
  ASSERT_TRUE(pumpUntil(queue_, [&] { return early->result.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<UpdateCancelled>(early->result->error()));

  auto during = startDownload(*engine, manifestFor("/slow", body));
  // The first progress report proves that bytes have arrived, so this cancel falls in the middle
  // of the transfer.
  ASSERT_TRUE(pumpUntil(queue_, [&] { return !during->progress.empty(); }));
  during->control->cancel();
  ASSERT_TRUE(pumpUntil(queue_, [&] { return during->result.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<UpdateCancelled>(during->result->error()));
  EXPECT_EQ(filesIn(temporary_), 0u);
  EXPECT_FALSE(fs::exists(downloads_) && filesIn(downloads_) > 0);
}

TEST_F(UpdateDownloadInterop, AMoveAcrossFileSystemsCopiesAndRemovesThePartialFile) {
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no /dev/shm";
  const fs::path shmTemporary = shm / ("kestrune-update-interop-" + std::to_string(getpid()));
  fs::create_directories(shmTemporary);
  // Placed under the working folder and not under dir_, since the system's temporary folder may
  // itself share a file system with /dev/shm.
  const fs::path destination = fs::current_path() / ("update-interop-downloads-" + std::to_string(getpid()));
  struct stat a {
  }, b{};
  ::stat(shm.c_str(), &a);
  fs::create_directories(destination);
  ::stat(destination.c_str(), &b);
  // Within one file system a plain rename would do, and the copying path would go untested. Both
  // folders are removed here because TearDown only knows dir_.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shmTemporary);
    fs::remove_all(destination);
    GTEST_SKIP() << "/dev/shm and the build folder share a file system here";
  }
  const auto body = randomBody(500'000, 6);
  server_->route("/cross.deb", ok(body));
  // Drops the first byte and adds one at the end, so the length is right and only the digest is
  // wrong.
  server_->route("/cross-bad.deb", ok(body.substr(1) + "!"));
  auto engine = downloader(shmTemporary, destination);
  const auto run = downloadAndWait(*engine, manifestFor("/cross.deb", body));
  ASSERT_TRUE(run->result && *run->result);
  EXPECT_EQ(test::readFile(**run->result), body);
  struct stat info {};
  ::stat((**run->result).c_str(), &info);
  // The copy must end up with the same permissions as a file that was moved by renaming.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(filesIn(shmTemporary), 0u);
  const auto bad = downloadAndWait(*engine, manifestFor("/cross-bad.deb", body));
  EXPECT_EQ(errorOf(*bad), UpdateVerificationError::invalidDMGDigest());
  EXPECT_EQ(filesIn(shmTemporary), 0u);
  // The good file from the first download is still there, and the bad one has added nothing.
  EXPECT_EQ(filesIn(destination), 1u);
  fs::remove_all(shmTemporary);
  fs::remove_all(destination);
}

// ---- End to end: the package this build makes ------------------------------------

TEST_F(UpdateDownloadInterop, TheBuiltDebianPackageIsCheckedDownloadedAndHandedToTheDesktop) {
  if (!run("command -v dpkg-deb")) {
    if (test::underCI()) FAIL() << "dpkg-deb is not installed";
    GTEST_SKIP() << "dpkg-deb is not installed";
  }
  // The package of this very build, made now.
  const auto packages = dir_ / "package";
  // The build must define both macros as string literals, which are joined into the command here.
  // CPack runs from the build folder, where it looks for its configuration by default, and writes
  // into the test's folder.
  ASSERT_TRUE(run("cd " KESTRUNE_BINARY_DIR " && " KESTRUNE_CPACK " -G DEB -B " + packages.string()));
  fs::path package;
  for (const auto& entry : fs::directory_iterator(packages)) {
    // Chosen by extension, because CPack can leave its working folder beside the package.
    if (entry.path().extension() == ".deb") package = entry.path();
  }
  ASSERT_FALSE(package.empty());
  const auto bytes = test::readFile(package);
  // A debug build's package is large: more time for the whole transfer.
  transport_ = std::make_shared<BoundedHTTPSDownloadTransport>(
      runtime_.context(), tls_,
      BoundedHTTPSDownloadTransport::Limits{std::chrono::seconds(5), std::chrono::seconds(90)});

  const auto key = dir_ / "release-signer.pem";
  ASSERT_TRUE(run("openssl genpkey -algorithm ed25519 -out " + key.string()));
  auto manifest = manifestFor("/releases/" + package.filename().string(), bytes);
  // Above the 0.1.0 that the checker is given below, so the release is offered. Version and
  // address are set before signing, which covers them.
  manifest.version = "9.0";
  manifest.dmgURL = server_->url("/releases/" + package.filename().string());
  manifest.signature = opensslSign(dir_, key, manifest);
  server_->route("/releases/" + package.filename().string(), ok(bytes));
  server_->route("/manifest.json", ok(manifest.toJson().dump()));

  auto checker =
      UpdateChecker::make({[this] { return std::optional<std::string>(server_->url("/manifest.json")); },
                           [&] { return std::optional<Bytes>(opensslPublicKey(dir_, key)); },
                           [] { return std::pair<std::string, std::int64_t>("0.1.0", 1); }},
                          std::make_shared<BoundedHTTPSManifestFetcher>(queue_, transport_));
  checker->check([] { return false; });
  ASSERT_TRUE(pumpUntil(
      queue_, [&] { return !std::holds_alternative<UpdateState::Checking>(checker->state().value); }));
  // The download uses the manifest that came back through the server and the signature check, not
  // the local one, so the two stages are tested as a chain.
  const auto offered = checker->state().manifest();
  ASSERT_TRUE(offered) << "no release offered";

  auto engine = downloader();
  const auto done = downloadAndWait(*engine, *offered);
  ASSERT_TRUE(done->result);
  ASSERT_TRUE(*done->result) << "download failed: "
                             << (std::holds_alternative<UpdateCancelled>(done->result->error())
                                     ? std::string("cancelled")
                                     : std::get<UpdateVerificationError>(done->result->error()).message());
  const auto installer = **done->result;
  // The name is made from the manifest's version; the package's own file name in the address plays
  // no part.
  EXPECT_EQ(installer.filename(), "KestruneHost-9.0.deb");
  EXPECT_TRUE(run("dpkg-deb --info " + installer.string()));
  EXPECT_TRUE(run("dpkg-deb --contents " + installer.string() + " | grep -q usr/share/applications/"));

  // The desktop's opener, stood in for by a program that notes what it was given.
  const auto opener = dir_ / "xdg-open";
  // printf adds no newline, so the note holds exactly the path that the program was given.
  writeFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > " + (dir_ / "opened.txt").string() + "\n");
  // The script needs the execute bit, which writing the file does not set.
  fs::permissions(opener, fs::perms::owner_all);
  EXPECT_TRUE(XdgInstallerOpener(opener).open(installer));
  // Read straight after open() returns, so open() has to wait for the program to finish.
  EXPECT_EQ(test::readFile(dir_ / "opened.txt"), installer.string());
  EXPECT_FALSE(XdgInstallerOpener(dir_ / "missing-opener").open(installer));
}

}  // namespace
}  // namespace kestrune
