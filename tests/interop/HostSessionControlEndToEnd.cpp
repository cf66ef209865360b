// A logged-in device controls the desktop, end to end: the host model on its
// real TLS listener with the real capture engine, XTEST input, the X
// clipboard and the XKB groups on an Xvfb server; the device is ConnectCore's
// own client channel. What it does is checked as other X clients see it:
// the pointer's position, the keys a focused window receives, and what xclip
// reads from or puts on the clipboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "core/channel/Authentication.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/input/InputController.hpp"
#include "host/input/InputSourceController.hpp"
#include "host/model/HostModel.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "platform/x11/RandRDisplayBounds.hpp"
#include "platform/x11/X11Clipboard.hpp"
#include "platform/x11/X11EventPoster.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "platform/x11/XkbGroupInputSources.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/XvfbServer.hpp"

// Last: Xlib's macros (Status, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = core::MessageKind;

// Binding to port 0 lets the kernel choose an unused loopback port, which is then read back. The
// acceptor closes on return, so the host's listener can bind that number itself in SetUp.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Gives exactly the asked number of UTF-8 bytes without cutting a character. The sizes run 0, 1,
// 4, 7, 8, 11, 14, so each seven bytes hold one "x" and two three-byte syllables. For 8192 the
// first loop stops at 8190, since a syllable might not fit, and two "y" fill the rest.
std::string koreanText(std::size_t bytes) {
  std::string text;
  while (text.size() + 3 <= bytes) text += (text.size() % 7 == 0) ? "x" : "한";
  while (text.size() < bytes) text += "y";
  return text;
}

// A focused window covering the screen that records the keys it is given.
class KeyWindow {
 public:
  // The window has its own connection to the server, so it reports what the server did with the
  // host's input and not what the host believes it sent.
  explicit KeyWindow(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from moving, resizing or decorating the window.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1920, 1080, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    // XSetInputFocus fails with BadMatch on a window that is not viewable, so the window is mapped
    // before it asks for the focus.
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // The server has handled the focus request by the time the constructor returns, so keys
    // injected from then on come to this window.
    XSync(display_, False);
  }
  ~KeyWindow() { XCloseDisplay(display_); }

  // Drains the events that have arrived without blocking, as XNextEvent would on an empty queue.
  // The keys add up over calls, so a test can poll this and compare the whole sequence.
  std::vector<KeySym> typed() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Index 0 is the unshifted symbol of the first group, so a held modifier does not change
      // what is recorded.
      if (event.type == KeyPress) keys_.push_back(XLookupKeysym(&event.xkey, 0));
    }
    return keys_;
  }
  std::pair<int, int> pointer() {
    // XQueryPointer writes through each of these pointers, so they all need storage although just
    // the root coordinates are returned.
    Window root, child;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &mask);
    return {rootX, rootY};
  }

 private:
  Display* display_;
  Window window_ = 0;
  std::vector<KeySym> keys_;
};

// The order of the members matters: the controller is built from poster and bounds, so they must
// be declared before it. They are then also destroyed after it.
struct InputParts {
  X11EventPoster poster;
  RandRDisplayBounds bounds;
  InputController controller{poster, bounds};
  InputParts(core::MainQueue& queue, const std::string& display) : poster(queue, display), bounds(display) {}
};

// As in InputParts, the sources come first because the controller is built on them.
struct InputSourceParts {
  XkbGroupInputSources sources;
  InputSourceController controller{sources};
  InputSourceParts(core::MainQueue& queue, const std::string& display) : sources(queue, display) {}
};

struct HostSessionControlEndToEnd : ::testing::Test {
  void SetUp() override {
    // A missing tool fails the test where CI is set and skips it elsewhere. Either way the test
    // body does not run but TearDown does, with model and client still null.
    if (!xvfb.isRunning()) {
      if (std::getenv("CI")) FAIL() << "cannot run Xvfb: " << xvfb.failure();
      GTEST_SKIP() << "cannot run Xvfb: " << xvfb.failure();
    }
    // "command -v" is built into the shell, so it has to go through sh. It exits with non-zero
    // when xclip is not found.
    if (test::ChildProcess::run({"sh", "-c", "command -v xclip >/dev/null"}, 5s) != 0) {
      if (std::getenv("CI")) FAIL() << "xclip is missing";
      GTEST_SKIP() << "xclip is missing";
    }
    // The variant list starts with an empty entry: "us" keeps its default and "kr" gets kr104.
    // That makes the two groups the toggle test expects, "us" and "kr(kr104)".
    ASSERT_EQ(
        test::ChildProcess::run(
            {"setxkbmap", "-display", xvfb.displayName(), "-layout", "us,kr", "-variant", ",kr104"}, 10s),
        0);
    device.id = *core::Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    device.name = "Mina의 iPad";
    device.secret = core::Bytes(32, 0x5a);
    // Saving the device in the store that the model is built on makes it a registered device
    // without a pairing. The client later logs in with the same id and secret.
    core::LocalVault(*secrets).save(std::vector{device}, HostStore::devicesAccount);

    const auto display = xvfb.displayName();
    auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, display),
                                      std::make_shared<FFmpegVideoEncoderFactory>(2));
    // Each controller lives in one block with the parts it refers to, as the
    // host's own assembly does: a model task still queued at the end keeps
    // them alive together.
    auto input = std::make_shared<InputParts>(queue, display);
    auto selection = std::make_shared<InputSourceParts>(queue, display);
    // This plain pointer owns nothing. It stays good as long as something holds the block, which
    // the model's controller pointer below does.
    sources = &selection->sources;
    // The rig fills in fakes, and the assignments below replace the parts this test wants real.
    // The permissions and the curtain stay the rig's.
    auto parameters = rig.parameters(HostStore::live(secrets), true, true);
    parameters.port = port;
    parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
    parameters.systemFacts = std::make_shared<PosixSystemFacts>();
    parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
    // The aliasing constructor points at the controller but shares ownership of the whole block,
    // so poster and bounds live as long as anyone holds the controller.
    parameters.input = std::shared_ptr<InputController>(input, &input->controller);
    parameters.inputSourceController =
        std::shared_ptr<InputSourceController>(selection, &selection->controller);
    parameters.clipboard = std::make_shared<X11Clipboard>(display);
    const auto epoch = queue.now();
    // Seconds since this setup, read from the queue's clock. The lambda uses the fixture's queue,
    // so the model has to go before the queue does.
    parameters.mediaUptime = [this, epoch] {
      return std::chrono::duration<double>(queue.now() - epoch).count();
    };
    // Both are granted before the model is made, so it finds them in place from the start.
    rig.permissions->screen = true;
    rig.permissions->control = true;
    model = HostModel::make(queue, std::move(parameters));
    model->setAllowCurtain(true);
    // The listener comes up through the queue, and a client that connects before it is ready would
    // be turned away.
    ASSERT_TRUE(runUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms));
    // logInAndStream takes the first display of this list, so the list must be filled before a
    // test body runs.
    ASSERT_TRUE(runUntil([&] { return !test::inside(*model).displays().empty(); }, 5000ms));
  }

  void TearDown() override {
    if (client) {
      // The handler writes to the fixture. Clearing it first keeps the test's own close from being
      // noted as one by the host.
      client->onClose = nullptr;
      client->close();
    }
    // The capture thread posts to the queue: the session's end must have
    // stopped it before the queue goes.
    if (model)
      runUntil([&] { return !model->hasActiveSession() && !test::inside(*model).hasMediaTask(); }, 3000ms);
    // The model goes first. The queue then runs a little longer, so tasks already posted finish
    // while the queue and the runtime still exist.
    model.reset();
    queue.runFor(200ms);
    runtime.shutdown();
    std::remove(path.c_str());
    // Just the clipboard test writes this file. For the others the removal fails, and the result
    // is ignored.
    std::remove((path + ".in").c_str());
  }

  // Runs the queue in slices of 10 ms on the test's own thread, so the handlers and the condition
  // never run at the same moment and need no lock. The condition is called many times and must
  // bear that.
  template <class Condition>
  bool runUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) queue.runFor(10ms);
    // Asked once more after the deadline, so a change made in the last slice still counts.
    return condition();
  }

  // Searches from the newest message back and returns a copy, which stays valid as more arrive. It
  // is empty if no such message came, so wait for the kind before dereferencing the result.
  std::optional<core::Message> last(Kind kind) const {
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    return std::nullopt;
  }
  // Lets a test wait for one more message of a kind where last() would already be satisfied by an
  // older one.
  std::size_t count(Kind kind) const {
    return static_cast<std::size_t>(
        std::count_if(received.begin(), received.end(), [&](const auto& m) { return m.kind == kind; }));
  }

  // Logs in for real and starts the stream; the session then owns the running capture.
  void logInAndStream() {
    bool ready = false;
    client = core::SecureChannel::connect(queue, runtime, "127.0.0.1", port, device.id, device.secret, 5s);
    client->onReady = [&] { ready = true; };
    client->onClose = [this](const std::string&) { closed = true; };
    // The handlers are all set before start(), so no early message is missed.
    client->onMessage = [this](const core::Message& message) { received.push_back(message); };
    client->start();
    // The proof below needs both the host's challenge and the channel's binding, so both events
    // are awaited.
    ASSERT_TRUE(runUntil([&] { return ready && last(Kind::challenge); }, 5000ms));
    core::Message authenticate(Kind::authenticate);
    authenticate.credentialID = device.id;
    authenticate.capabilities =
        std::vector<std::string>{"session-v2", "adaptive-video-v1", "ime-sync-v1", "curtain-v1"};
    authenticate.name = device.name;
    // The digest covers this challenge and this channel's binding, which ties the proof to the one
    // connection.
    authenticate.proof = core::Authentication::makeProof(
        device.secret, core::Authentication::digest(*last(Kind::challenge)->challenge, *client->binding()),
        device.id);
    client->sendMessage(authenticate);
    ASSERT_TRUE(runUntil([&] { return last(Kind::ready).has_value(); }, 5000ms)) << closed;
    // Each input message must carry this epoch. The pointer test shows that one with an earlier
    // epoch is dropped.
    inputEpoch = *last(Kind::ready)->inputEpoch;

    core::Message start(Kind::start);
    start.displayID = test::inside(*model).displays().front().id;
    // The viewport is smaller than the 1920 by 1080 screen, yet the pointer test expects positions
    // in screen pixels.
    start.viewport = core::PixelSize{1280, 720};
    client->sendMessage(start);
    // A config message alone is not enough: the host must also say its media is ready before a
    // test sends input.
    ASSERT_TRUE(
        runUntil([&] { return last(Kind::streamConfig) && test::inside(*model).mediaReady(); }, 10000ms))
        << model->error().value_or("");
  }

  // Call this after logInAndStream, since it dereferences the last stream config. The generation
  // is read anew for each message, so it follows a newer config.
  core::Message input(core::InputKind kind) {
    core::Message message(Kind::input);
    message.input = core::RemoteInput(kind, last(Kind::streamConfig)->stream->generation);
    message.input->inputEpoch = inputEpoch;
    return message;
  }

  // The next clipboard answer, for a request sent 0.3 s after the previous one.
  core::Message clipboardRequest(Kind kind, std::optional<std::string> text) {
    queue.runFor(300ms);
    core::Message message(kind);
    // The modulo keeps the counter to one digit, so the last group has twelve digits and the text
    // stays a valid UUID. The first request ends in 1 and the tenth in 0.
    message.requestID = "6F1C2D3E-4A5B-4C6D-8E9F-00000000000" + std::to_string(++requests % 10);
    message.text = std::move(text);
    // Counted before sending, so an answer to an earlier request cannot end the wait.
    const auto before = count(Kind::clipboardResult);
    client->sendMessage(message);
    EXPECT_TRUE(runUntil([&] { return count(Kind::clipboardResult) > before; }, 5000ms));
    return *last(Kind::clipboardResult);
  }

  // Each call starts a new xclip, a client of its own. The queue does not run meanwhile, so the
  // host's clipboard has to serve the request without it. The shell empties the file first, so
  // older content cannot show through; a failed read gives nullopt.
  std::optional<std::string> xclipRead() {
    if (test::ChildProcess::run({"sh", "-c",
                                 "xclip -display " + xvfb.displayName() +
                                     " -o -selection clipboard -target UTF8_STRING > " + path},
                                5s) != 0) {
      return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Declared first and so destroyed last: the X server outlives the members that are connected to
  // it.
  test::XvfbServer xvfb;
  core::AsioMainQueue queue;
  core::IoRuntime runtime{2};
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  core::TrustedDevice device;
  std::uint16_t port = freePort();
  XkbGroupInputSources* sources = nullptr;
  std::shared_ptr<HostModel> model;
  std::shared_ptr<core::SecureChannel> client;
  std::vector<core::Message> received;
  bool closed = false;
  std::uint32_t inputEpoch = 0;
  int requests = 0;
  // The process id keeps test processes running side by side out of each other's files.
  std::string path = "/tmp/kestrune-session-clipboard-" + std::to_string(getpid());
};

TEST_F(HostSessionControlEndToEnd, InputMovesThePointerAndTypes) {
  // The window takes the focus before the login, so it is in place for the first key.
  KeyWindow window(xvfb.displayName());
  logInAndStream();

  auto move = input(core::InputKind::move);
  move.input->x = 0.25;
  move.input->y = 0.5;
  client->sendMessage(move);
  // Input coordinates are fractions of the display: 0.25 of 1920 is 480 and 0.5 of 1080 is 540.
  EXPECT_TRUE(runUntil(
      [&] {
        return window.pointer() == std::pair{480, 540};
      },
      3000ms))
      << window.pointer().first << "," << window.pointer().second;

  // "h" and "i" by their key codes, down and up.
  for (const std::uint16_t code : {4, 34}) {
    for (const bool down : {true, false}) {
      auto key = input(core::InputKind::key);
      key.input->keyCode = code;
      key.input->isDown = down;
      client->sendMessage(key);
    }
  }
  // The window asks for presses alone, so four messages leave two entries. Recorded keys are kept,
  // so a wrong or doubled one would stop the lists from ever matching.
  EXPECT_TRUE(runUntil(
      [&] {
        return window.typed() == std::vector<KeySym>{XK_h, XK_i};
      },
      3000ms))
      << window.typed().size();

  // An event under an earlier epoch is dropped, and the channel stays open.
  auto stale = input(core::InputKind::move);
  // The generation is still the current one, so the epoch is the one reason to drop this event.
  stale.input->inputEpoch = inputEpoch - 1;
  stale.input->x = 0.9;
  stale.input->y = 0.9;
  client->sendMessage(stale);
  // Nothing announces a dropped event, so the test gives it a fixed time to take effect and then
  // looks for no change.
  queue.runFor(200ms);
  EXPECT_EQ(window.pointer(), (std::pair{480, 540}));
  EXPECT_FALSE(closed);
}

TEST_F(HostSessionControlEndToEnd, ClipboardGoesBothWaysWithinEightKilobytes) {
  logInAndStream();
  // 8192 bytes is the largest text that passes. The write below with one byte more is refused.
  const auto text = koreanText(8192);
  ASSERT_EQ(text.size(), 8192u);
  const auto written = clipboardRequest(Kind::clipboardWrite, text);
  EXPECT_EQ(written.success, true);
  EXPECT_EQ(written.text, std::nullopt);
  // Other clients read it after the host's call has long returned.
  queue.runFor(300ms);
  EXPECT_EQ(xclipRead(), text);

  const auto refused = clipboardRequest(Kind::clipboardWrite, koreanText(8193));
  EXPECT_EQ(refused.success, false);
  EXPECT_EQ(refused.text, "텍스트는 8KB까지 보낼 수 있습니다.");
  EXPECT_EQ(xclipRead(), text) << "a refused write leaves the clipboard alone";

  // What another client put there comes back to the device.
  std::ofstream(path + ".in", std::ios::binary) << "붙여넣기 from xclip";
  // An X selection lives in the client that owns it. With -quiet xclip stays in the foreground, so
  // this child must keep running until the host has read the text.
  test::ChildProcess holder(
      {"xclip", "-display", xvfb.displayName(), "-quiet", "-selection", "clipboard", "-i", path + ".in"});
  // The child takes the selection some time after it starts, so the test waits until another
  // client can read it.
  ASSERT_TRUE(runUntil([&] { return xclipRead() == "붙여넣기 from xclip"; }, 5000ms));
  const auto read = clipboardRequest(Kind::clipboardRead, std::nullopt);
  EXPECT_EQ(read.success, true);
  EXPECT_EQ(read.text, "붙여넣기 from xclip");
  EXPECT_FALSE(closed);
}

TEST_F(HostSessionControlEndToEnd, InputSourceAndCurtainTogglesSwitchAndReport) {
  logInAndStream();
  ASSERT_TRUE(runUntil([&] { return count(Kind::inputSourceState) >= 1; }, 3000ms));
  EXPECT_EQ(last(Kind::inputSourceState)->inputSourceID, "us");

  client->sendMessage(core::Message(Kind::inputSourceToggle));
  // Waits for the new source itself and not for a second message, so an extra report of the old
  // source does no harm.
  ASSERT_TRUE(runUntil(
      [&] {
        const auto state = last(Kind::inputSourceState);
        return state && state->inputSourceID == "kr(kr104)";
      },
      3000ms));
  EXPECT_EQ(last(Kind::inputSourceState)->inputSourceIsKorean, true);
  // Asks the host's own source object as well, so a report without a real switch would not pass.
  EXPECT_EQ(sources->currentSourceID(), std::optional<std::string>("kr(kr104)"));

  core::Message curtain(Kind::curtainToggle);
  // With a value the message asks for that state; further down the same kind is sent without one.
  curtain.curtainEnabled = true;
  client->sendMessage(curtain);
  ASSERT_TRUE(runUntil([&] { return last(Kind::curtainState).has_value(); }, 3000ms));
  EXPECT_EQ(last(Kind::curtainState)->curtainEnabled, true);
  EXPECT_TRUE(model->curtainEnabled());
  EXPECT_TRUE(rig.curtain->active);

  // Without a wish the toggle flips it back down.
  client->sendMessage(core::Message(Kind::curtainToggle));
  // last() would still find the first state here, so the second one is awaited by count.
  ASSERT_TRUE(runUntil([&] { return count(Kind::curtainState) >= 2; }, 3000ms));
  EXPECT_EQ(last(Kind::curtainState)->curtainEnabled, false);
  EXPECT_FALSE(rig.curtain->active);
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace kestrune
