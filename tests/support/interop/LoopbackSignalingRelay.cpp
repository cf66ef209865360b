/*
 * Writes a small Python WebSocket relay to disk, runs it as a child process with a fresh test
 * certificate, and learns about it through its log file. The script logs a line when it is
 * listening and one for each connection opened or closed. Starting polls that log for the ready
 * line, and counting connections reads the same log again, so both depend on the exact wording the
 * script writes.
 */
#include "tests/support/interop/LoopbackSignalingRelay.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/interop/FreePort.hpp"

namespace kestrune::test {

namespace {

// Line buffering makes each log line readable from outside at once. The peers are copied into a
// list before sending because the set can change during an await, and a failed send to one peer
// does not keep the message from the rest.
constexpr const char* relayScript = R"PY(
import asyncio, http, ssl, sys
import websockets

port, cert, key, logPath = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
log = open(logPath, "a", buffering=1)
rooms = {}

async def health(path, headers):
    if path.split("?")[0] == "/health":
        return http.HTTPStatus.OK, [("Content-Type", "application/json")], b'{"ok":true}'
    return None

async def handler(ws, path=None):
    room = ws.path.split("?")[0]
    log.write("open %s\n" % room)
    members = rooms.setdefault(room, set())
    members.add(ws)
    try:
        async for message in ws:
            for peer in list(members):
                if peer is ws:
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
    async with websockets.serve(handler, "127.0.0.1", port, ssl=context, max_size=1 << 20,
                                ping_interval=None, process_request=health):
        log.write("ready\n")
        await asyncio.Future()

asyncio.run(main())
)PY";

// The system's interpreter, where the distribution's python3 packages are.
std::string python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A file that does not exist yet reads as empty text, which lets start() poll before the script
// has created its log.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

LoopbackSignalingRelay::LoopbackSignalingRelay(const std::filesystem::path& dir) : dir_(dir) {}

LoopbackSignalingRelay::~LoopbackSignalingRelay() {
  stop();
}

bool LoopbackSignalingRelay::available() {
  return ChildProcess::run({"openssl", "version"}, std::chrono::seconds(10)) == 0 &&
         ChildProcess::run({python(), "-c", "import websockets"}, std::chrono::seconds(10)) == 0;
}

bool LoopbackSignalingRelay::start() {
  std::filesystem::create_directories(dir_);
  if (!certificates_.make(dir_, "relay")) {
    failure_ = "openssl could not make the relay's certificates";
    return false;
  }
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the interpreter opens it.
  std::ofstream(dir_ / "relay.py") << relayScript;
  port_ = freePort();
  const auto log = dir_ / "relay.log";
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      python(), (dir_ / "relay.py").string(), std::to_string(port_), certificates_.certificateFile.string(),
      certificates_.keyFile.string(), log.string()});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (readFile(log).find("ready\n") != std::string::npos) return true;
    // This wait also paces the polling; a true result ends the loop early instead of using up the
    // ten seconds.
    if (process_->waitFor(std::chrono::milliseconds(20))) break;
  }
  failure_ = "the relay did not start";
  return false;
}

void LoopbackSignalingRelay::stop() {
  process_.reset();
}

long LoopbackSignalingRelay::openedConnections() const {
  std::istringstream in(readFile(dir_ / "relay.log"));
  long count = 0;
  // Adds one for each line that begins with "open ": a log of "ready", "open /a", "close /a 1000",
  // "open /a" gives 2. Health requests are answered before the handler runs and are not counted.
  for (std::string line; std::getline(in, line);) count += line.rfind("open ", 0) == 0;
  return count;
}

}  // namespace kestrune::test
