// The CLIPBOARD selection on a real X server: what we write is what xclip
// reads, also long after the write returned; what xclip or another client
// holds is what we read; and an owner that drags out or floods an incremental
// transfer gets neither more time nor more memory than the bounds allow.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/x11/X11Clipboard.hpp"
#include "tests/support/fakes/ClipboardAnswer.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t limit = 8192;

// Text of exactly `bytes` bytes with Hangul in it (3 bytes each) and ASCII.
std::string koreanText(std::size_t bytes) {
  std::string text;
  const std::string syllable = "한";
  while (text.size() + syllable.size() <= bytes) text += (text.size() % 9 == 0) ? "a" : syllable;
  while (text.size() < bytes) text += "b";
  return text;
}

std::string temporaryPath(const char* tag) {
  return "/tmp/kestrune-clipboard-" + std::to_string(getpid()) + "-" + tag;
}

// An X client of the test that owns the clipboard and answers UTF8_STRING
// incrementally: `pieces` of `pieceBytes` each (endless when pieces is 0),
// or, when stalling, announces INCR and then sends nothing.
class IncrementalOwner {
 public:
  IncrementalOwner(const std::string& display, std::size_t pieceBytes, std::size_t pieces, bool stall)
      : display_(XOpenDisplay(display.c_str())), pieceBytes_(pieceBytes), pieces_(pieces), stall_(stall) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    incr_ = XInternAtom(display_, "INCR", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~IncrementalOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  std::size_t piecesSent() const { return sent_; }
  std::string expected() const { return std::string(pieceBytes_ * pieces_, 'k'); }

 private:
  void run() {
    Window requestor = 0;
    Atom property = None;
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) {
          const auto& request = event.xselectionrequest;
          requestor = request.requestor;
          property = request.property;
          XSelectInput(display_, requestor, PropertyChangeMask);
          const long size = static_cast<long>(pieceBytes_ * (pieces_ ? pieces_ : 1000));
          XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = requestor;
          reply.xselection.selection = request.selection;
          reply.xselection.target = request.target;
          reply.xselection.property = property;
          reply.xselection.time = request.time;
          XSendEvent(display_, requestor, False, NoEventMask, &reply);
          XFlush(display_);
        } else if (event.type == PropertyNotify && event.xproperty.window == requestor &&
                   event.xproperty.atom == property && event.xproperty.state == PropertyDelete && !stall_) {
          const bool more = pieces_ == 0 || sent_ < pieces_;
          const std::string piece(more ? pieceBytes_ : 0, 'k');
          XChangeProperty(display_, requestor, property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(piece.data()),
                          static_cast<int>(piece.size()));
          XFlush(display_);
          if (more) ++sent_;
        }
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 20);
    }
  }

  Display* display_;
  Window window_ = 0;
  Atom clipboard_ = None, utf8_ = None, incr_ = None;
  std::size_t pieceBytes_;
  std::size_t pieces_;
  bool stall_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

class X11ClipboardInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.isRunning()) {
      if (std::getenv("CI")) FAIL() << "cannot run Xvfb: " << xvfb.failure();
      GTEST_SKIP() << "cannot run Xvfb: " << xvfb.failure();
    }
    if (test::ChildProcess::run({"sh", "-c", "command -v xclip >/dev/null"}, 5s) != 0) {
      if (std::getenv("CI")) FAIL() << "xclip is missing";
      GTEST_SKIP() << "xclip is missing";
    }
    clipboard = std::make_unique<X11Clipboard>(xvfb.displayName());
    ASSERT_TRUE(clipboard->isAvailable());
  }

  void TearDown() override {
    std::remove(inputPath.c_str());
    std::remove(outputPath.c_str());
  }

  // What xclip reads from the clipboard as UTF-8; none when it fails.
  std::optional<std::string> xclipRead() {
    const auto status =
        test::ChildProcess::run({"sh", "-c",
                                 "xclip -display " + xvfb.displayName() +
                                     " -o -selection clipboard -target UTF8_STRING > " + outputPath},
                                5s);
    if (status != 0) return std::nullopt;
    std::ifstream in(outputPath, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // xclip takes the clipboard with the text and serves it until replaced.
  std::unique_ptr<test::ChildProcess> xclipHold(const std::string& text) {
    std::ofstream(inputPath, std::ios::binary) << text;
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "xclip", "-display", xvfb.displayName(), "-quiet", "-selection", "clipboard", "-i", inputPath});
  }

  // Reads until the clipboard holds what we expect (xclip takes a moment to own it).
  std::optional<std::string> readUntil(const std::string& expected) {
    std::optional<std::string> got;
    for (const auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      got = test::readClipboard(*clipboard, limit);
      if (got == expected) break;
    }
    return got;
  }

  test::XvfbServer xvfb;
  std::unique_ptr<X11Clipboard> clipboard;
  std::string inputPath = temporaryPath("in");
  std::string outputPath = temporaryPath("out");
};

TEST_F(X11ClipboardInterop, WrittenTextIsServedToOtherClientsAfterTheCallReturned) {
  const auto text = koreanText(limit);
  ASSERT_EQ(text.size(), limit);
  ASSERT_TRUE(test::writeClipboard(*clipboard, text));
  // The selection lives on after the call: xclip asks well after it returned.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(xclipRead(), text);
  EXPECT_EQ(xclipRead(), text);
  // Our own reader goes through the X server too.
  EXPECT_EQ(test::readClipboard(*clipboard, limit), text);

  // Latin-1 text is also offered as STRING to older clients.
  ASSERT_TRUE(test::writeClipboard(*clipboard, "café"));
  EXPECT_EQ(test::ChildProcess::run({"sh", "-c",
                                     "xclip -display " + xvfb.displayName() +
                                         " -o -selection clipboard -target STRING > " + outputPath},
                                    5s),
            0);
  std::ifstream in(outputPath, std::ios::binary);
  std::stringstream latin1;
  latin1 << in.rdbuf();
  EXPECT_EQ(latin1.str(), "caf\xE9");
}

TEST_F(X11ClipboardInterop, AnotherClientTakingTheClipboardEndsOurOwnership) {
  ASSERT_TRUE(test::writeClipboard(*clipboard, "ours"));
  auto holder = xclipHold("theirs, 한글");
  EXPECT_EQ(readUntil("theirs, 한글"), "theirs, 한글");
  EXPECT_EQ(xclipRead(), "theirs, 한글");
  // And we can take it back.
  ASSERT_TRUE(test::writeClipboard(*clipboard, "ours again"));
  EXPECT_EQ(xclipRead(), "ours again");
  EXPECT_TRUE(holder->waitFor(5s).has_value()) << "xclip ends once it lost the selection";
}

TEST_F(X11ClipboardInterop, ReadsUpToTheByteBoundAndNoFurther) {
  {
    auto holder = xclipHold(koreanText(limit));
    EXPECT_EQ(readUntil(koreanText(limit)), koreanText(limit));
  }
  auto holder = xclipHold(koreanText(limit + 1));
  // Wait until xclip holds the longer text: a shorter bound reads it whole.
  std::optional<std::string> whole;
  for (const auto end = Clock::now() + 5s; Clock::now() < end && !whole; std::this_thread::sleep_for(20ms)) {
    const auto got = test::readClipboard(*clipboard, limit + 1);
    if (got && got->size() == limit + 1) whole = got;
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(test::readClipboard(*clipboard, limit), std::nullopt);
}

TEST_F(X11ClipboardInterop, EmptyClipboardReadsAsNothing) {
  EXPECT_EQ(test::readClipboard(*clipboard, limit), std::nullopt);
}

TEST_F(X11ClipboardInterop, FollowsAnIncrementalTransfer) {
  IncrementalOwner owner(xvfb.displayName(), 1000, 6, false);
  EXPECT_EQ(test::readClipboard(*clipboard, limit), owner.expected());
}

TEST_F(X11ClipboardInterop, AnOwnerThatFloodsOrStallsIsCutOffWithinTheBounds) {
  {
    // Endless pieces: the read stops at the byte cap, long before the time bound.
    IncrementalOwner flood(xvfb.displayName(), 1000, 0, false);
    const auto began = Clock::now();
    EXPECT_EQ(test::readClipboard(*clipboard, limit), std::nullopt);
    EXPECT_LT(Clock::now() - began, X11Clipboard::readTimeBound + 250ms);
    EXPECT_LE(flood.piecesSent(), limit / 1000 + 2);
  }
  {
    // The caller is free at once; the answer comes from the clipboard's own
    // thread when the time bound passes.
    IncrementalOwner stall(xvfb.displayName(), 1000, 6, true);
    std::promise<std::optional<std::string>> answer;
    const auto began = Clock::now();
    clipboard->readText(limit, [&](std::optional<std::string> text) { answer.set_value(std::move(text)); });
    EXPECT_LT(Clock::now() - began, 50ms);
    auto answered = answer.get_future();
    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
    const auto took = Clock::now() - began;
    EXPECT_EQ(answered.get(), std::nullopt);
    EXPECT_GE(took, X11Clipboard::readTimeBound - 50ms);
    EXPECT_LT(took, X11Clipboard::readTimeBound + 250ms);
  }
  // A well-behaved owner afterwards is read normally: nothing of the cut-off
  // transfers is mistaken for its answer.
  auto holder = xclipHold("after the storm");
  EXPECT_EQ(readUntil("after the storm"), "after the storm");
}

}  // namespace
}  // namespace kestrune
