#include "tests/support/interop/TestWebSocketRelay.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const TestWebSocketRelay::signalingScript = R"PY(
import asyncio, ssl, sys
import websockets

host, port, cert, key, logPath = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
mode = sys.argv[6] if len(sys.argv) > 6 else "forward"
log = open(logPath, "a", buffering=1)
rooms = {}

async def handler(ws, path=None):
    room = ws.path.split("?")[0]
    log.write("open %s\n" % ws.path)
    members = rooms.setdefault(room, set())
    members.add(ws)
    try:
        async for message in ws:
            for peer in list(members):
                if peer is ws and mode != "echo":
                    continue
                try:
                    await peer.send(message)
                except Exception:
                    pass
    except Exception:
        pass
    finally:
        members.discard(ws)
        log.write("close %s %s\n" % (room, ws.close_code))

async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    async with websockets.serve(handler, host, port, ssl=context, max_size=1 << 20, ping_interval=None):
        log.write("ready\n")
        await asyncio.Future()

asyncio.run(main())
)PY";

namespace {

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::uint16_t freeTcpPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace

std::string TestWebSocketRelay::python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

bool TestWebSocketRelay::underCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::optional<std::string> TestWebSocketRelay::missingPrerequisite() {
  if (!run("command -v openssl")) return "openssl";
  if (!run(python() + " -c 'import websockets'")) return "python3-websockets";
  return std::nullopt;
}

TestWebSocketRelay::TestWebSocketRelay(const std::string& tag, const std::string& script,
                                       const std::vector<std::string>& extraAddresses) {
  dir_ = fs::temp_directory_path() / (tag + "-" + std::to_string(getpid()));
  std::error_code error;
  fs::create_directories(dir_, error);
  std::ofstream(dir_ / "relay.py") << script;
  port_ = freeTcpPort();
  if (error) {
    failure_ = "no directory " + dir_.string();
  } else if (!makeCertificates("relay", extraAddresses)) {
    failure_ = "openssl could not make the relay's certificates";
  }
}

TestWebSocketRelay::~TestWebSocketRelay() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string TestWebSocketRelay::caFile() const {
  return (dir_ / "relay-ca.pem").string();
}

bool TestWebSocketRelay::makeCertificates(const std::string& name,
                                          const std::vector<std::string>& extraAddresses) const {
  const std::string d = dir_.string() + "/" + name;
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& address : extraAddresses) names += ",IP:" + address;
  std::ofstream(d + "-ext.cnf") << "subjectAltName=" << names
                                << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return run("openssl req -x509 " + ec + " -keyout " + d + "-ca.key -out " + d +
             "-ca.pem -days 2 -subj /CN=kestrune-test-ca -addext basicConstraints=critical,CA:TRUE -addext "
             "keyUsage=critical,keyCertSign") &&
         run("openssl req " + ec + " -keyout " + d + "-server.key -out " + d +
             "-server.csr -subj /CN=localhost") &&
         run("openssl x509 -req -in " + d + "-server.csr -CA " + d + "-ca.pem -CAkey " + d +
             "-ca.key -CAcreateserial -out " + d + "-server.pem -days 2 -extfile " + d + "-ext.cnf");
}

bool TestWebSocketRelay::start(const std::vector<std::string>& arguments, const std::string& listenAddress,
                               const std::vector<std::string>& prefix, std::chrono::milliseconds limit) {
  const auto readyBefore = count("ready");
  std::vector<std::string> argv = prefix;
  for (const auto& part : {python(), (dir_ / "relay.py").string(), listenAddress, std::to_string(port_),
                           (dir_ / "relay-server.pem").string(), (dir_ / "relay-server.key").string(),
                           (dir_ / "relay.log").string()}) {
    argv.push_back(part);
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<ChildProcess>(argv);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (count("ready") > readyBefore) return true;
    if (process_->waitFor(20ms)) break;  // it ended
  }
  failure_ = "the relay did not start";
  return false;
}

void TestWebSocketRelay::stop() {
  process_.reset();
}

std::vector<std::string> TestWebSocketRelay::logLines() const {
  std::ifstream in(dir_ / "relay.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long TestWebSocketRelay::count(const std::string& prefix) const {
  const auto lines = logLines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace kestrune::test
