/*
 * Runs a Python WebSocket server over TLS as a child process and follows it through its log file.
 * The constructor lays out a directory with the script and certificates and picks a port; start()
 * launches the script and waits for a new "ready" line; the destructor stops it and deletes the
 * directory. Port and log last as long as the object, so a relay stopped and started again serves
 * the same port and adds to the same log. Check prepared() before start().
 */
#include "tests/support/interop/TestWebSocketRelay.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Clients on the same path, leaving out the query, share a room, and each message goes to the
// other members; in "echo" mode the sender gets it back too. The member set is copied before
// sending, because clients can come and go during each await. The log is line-buffered, so a
// reader sees "ready", "open" and "close" lines as they are written. "ready" comes only once the
// server is listening, and start() relies on that. The endless future at the end keeps the server
// up until the process is ended.
const char* const TestWebSocketRelay::signalingScript = R"PY(
import asyncio, http, ssl, sys
import websockets

host, port, cert, key, logPath = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
mode = sys.argv[6] if len(sys.argv) > 6 else "forward"
log = open(logPath, "a", buffering=1)
rooms = {}

async def health(path, headers):
    if path.split("?")[0] == "/health":
        return http.HTTPStatus.OK, [("Content-Type", "application/json")], b'{"ok":true}'
    return None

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
    async with websockets.serve(handler, host, port, ssl=context, max_size=1 << 20, ping_interval=None,
                                process_request=health):
        log.write("ready\n")
        await asyncio.Future()

asyncio.run(main())
)PY";

// The prerequisite check and start() both ask here, so the interpreter tested for the websockets
// module is the one that runs the script.
std::string TestWebSocketRelay::python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::unique_ptr<TestWebSocketRelay> TestWebSocketRelay::prepareForTest(const std::string& tag,
                                                                       const std::string& script) {
  // A missing tool fails the test under CI but only skips it elsewhere. Either way the caller gets
  // null and has to return by itself, since neither macro ends the calling test.
  if (const auto missing = missingPrerequisite()) {
    if (underCI()) {
      ADD_FAILURE() << *missing << " is not installed";
    } else {
      // GTEST_SKIP returns from the function it stands in without a value, which this one cannot
      // do, so a void lambda holds it.
      [&] { GTEST_SKIP() << *missing << " is not installed"; }();
    }
    return nullptr;
  }
  auto relay = std::make_unique<TestWebSocketRelay>(tag, script);
  if (!relay->prepared()) {
    ADD_FAILURE() << relay->failure();
    return nullptr;
  }
  return relay;
}

std::optional<std::string> TestWebSocketRelay::missingPrerequisite() {
  if (ChildProcess::run({"openssl", "version"}, 10s) != 0) return "openssl";
  // Importing the module shows at once that both the interpreter and the package are there.
  if (ChildProcess::run({python(), "-c", "import websockets"}, 10s) != 0) return "python3-websockets";
  return std::nullopt;
}

TestWebSocketRelay::TestWebSocketRelay(const std::string& tag, const std::string& script,
                                       const std::vector<std::string>& extraAddresses) {
  // The process ID keeps test programs running at the same time apart: tag "relay" in process 4242
  // gives relay-4242. Two relays in one process need different tags.
  dir_ = fs::temp_directory_path() / (tag + "-" + std::to_string(getpid()));
  std::error_code error;
  fs::create_directories(dir_, error);
  std::ofstream(dir_ / "relay.py") << script;
  port_ = freePort();
  if (error) {
    failure_ = "no directory " + dir_.string();
  } else if (!certificates_.make(dir_, "relay", extraAddresses)) {
    failure_ = "openssl could not make the relay's certificates";
  }
}

TestWebSocketRelay::~TestWebSocketRelay() {
  // The process goes first, so that the script is not still writing its log while the directory is
  // removed.
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool TestWebSocketRelay::start(const std::vector<std::string>& arguments, const std::string& listenAddress,
                               const std::vector<std::string>& prefix, std::chrono::milliseconds limit) {
  listenAddress_ = listenAddress;
  // The log is appended to across starts, so an earlier run's "ready" is still in it. On a second
  // start the count is 1 beforehand, and only a count of 2 means the new process is up.
  const auto readyBefore = count("ready");
  std::vector<std::string> argv = prefix;
  // The order matches the script's sys.argv[1] to [5]. `prefix` goes before the interpreter, so it
  // can wrap the command, and the first of `arguments` becomes the script's mode.
  for (const auto& part : {python(), (dir_ / "relay.py").string(), listenAddress, std::to_string(port_),
                           certificates_.certificateFile.string(), certificates_.keyFile.string(),
                           (dir_ / "relay.log").string()}) {
    argv.push_back(part);
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<ChildProcess>(argv);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (count("ready") > readyBefore) return true;
    // Also paces the loop at about 20 ms a round. A process that ends early, for instance because
    // the port is taken, fails the start without waiting out the limit.
    if (process_->waitFor(20ms)) break;  // it ended
  }
  failure_ = "the relay did not start";
  return false;
}

void TestWebSocketRelay::stop() {
  process_.reset();
}

std::vector<std::string> TestWebSocketRelay::logLines() const {
  // Before the first start there is no log; the stream then yields no lines and count() gives 0.
  std::ifstream in(dir_ / "relay.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long TestWebSocketRelay::count(const std::string& prefix) const {
  const auto lines = logLines();
  // rfind with position 0 matches only at the start of a line, so "open /a" counts clients that
  // opened a path beginning with /a.
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace kestrune::test
