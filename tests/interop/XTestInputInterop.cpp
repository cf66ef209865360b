// Drives the input controller against a real X server (Xvfb) through XTEST and
// checks, with a recorder window of its own, what a desktop client receives.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/input/KeyboardMapping.hpp"
#include "host/input/InputController.hpp"
#include "platform/x11/RandRDisplayBounds.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11EventPoster.hpp"
#include "platform/x11/X11OwnEventTest.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

using core::InputKind;
using core::RemoteInput;

// Holds values copied out of an event, so it stays valid after Xlib frees the event's own data.
struct Recorded {
  int type = 0;  // XI_ButtonPress, XI_KeyPress, ...
  int sourceID = 0;
  bool ownEvent = false;
  double x = 0, y = 0;
  int detail = 0;
  KeySym keysym = NoSymbol;  // for key presses, read when the event arrives
};

// A window over the whole screen that records the XInput2 events it gets.
class Recorder {
 public:
  // The steps depend on their order: the opcode and version come before any XInput2 request, the
  // events are selected before the window is mapped, and the window is mapped before it takes the
  // focus.
  explicit Recorder(const std::string& displayName) : connection_(displayName) {
    Display* display = connection_.get();
    int event = 0, error = 0;
    // readOne() needs this opcode, because extension events all arrive as GenericEvent and only
    // the opcode tells whose they are.
    XQueryExtension(display, "XInputExtension", &xiOpcode_, &event, &error);
    int major = 2, minor = 0;
    XIQueryVersion(display, &major, &minor);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or framing the window. With its corner at the root's
    // origin, window coordinates equal screen pixels.
    attributes.override_redirect = True;
    attributes.event_mask = StructureNotifyMask;
    window_ = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1920, 1080, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    // One bit for each event type, with the length in bytes that XIMaskLen works out from the
    // highest type.
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_ButtonPress, XI_ButtonRelease, XI_KeyPress, XI_KeyRelease, XI_Motion})
      XISetMask(mask, type);
    // Selecting on the master devices reports each action through its master, while sourceid still
    // names the physical or XTEST device behind it.
    XIEventMask eventMask{XIAllMasterDevices, sizeof(mask), mask};
    XISelectEvents(display, window_, &eventMask, 1);
    XMapRaised(display, window_);
    XSync(display, False);
    // Must exist before the first waitFor(), since readOne() dereferences it for each device
    // event.
    ownTest_ = std::make_unique<X11OwnEventTest>(display);
    // Wait for the map, then give the window the keyboard focus.
    waitFor([](const std::vector<Recorded>&) { return false; }, std::chrono::milliseconds(200));
    // The server refuses focus to a window that is not yet viewable, and without focus the key
    // events need not reach this window.
    XSetInputFocus(display, window_, RevertToParent, CurrentTime);
    XSync(display, False);
  }

  Display* display() const { return connection_.get(); }
  const X11OwnEventTest& ownTest() const { return *ownTest_; }
  std::vector<Recorded>& events() { return events_; }

  // Reads events until the predicate holds or the time-out passes; returns whether it held.
  template <typename Predicate>
  bool waitFor(Predicate done, std::chrono::milliseconds timeout) {
    Display* display = connection_.get();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (XPending(display) > 0) readOne();
      // Checked after draining the queue and before looking at the clock, so events that have
      // already arrived still count when the time is up.
      if (done(events_)) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // poll() sees only the socket, not events Xlib has already queued; that is why XPending has
      // to report none before this point.
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      // Sleeps for at most 50 ms: with 5000 ms left it waits 50, with 30 left it waits 30. The
      // result can be ignored because the loop checks queue and clock again.
      poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
  }

 private:
  // Takes one event off the queue and appends it to events_ if it is an XInput2 one. XNextEvent
  // blocks on an empty queue, so waitFor() calls this only while XPending reports events.
  void readOne() {
    XEvent event;
    XNextEvent(connection_.get(), &event);
    XGenericEventCookie* cookie = &event.xcookie;
    // Window notifications such as the one for the map are dropped here.
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode_) return;
    if (!XGetEventData(connection_.get(), cookie)) return;
    // The cast holds because the constructor selects only button, key and motion events, which all
    // carry an XIDeviceEvent.
    const auto* device = static_cast<XIDeviceEvent*>(cookie->data);
    Recorded recorded;
    recorded.type = cookie->evtype;
    recorded.sourceID = device->sourceid;
    recorded.ownEvent = ownTest_->isOwnEvent(*device);
    recorded.x = device->event_x;
    recorded.y = device->event_y;
    recorded.detail = device->detail;
    // Other events keep NoSymbol. The lookup expects the modifiers in the low bits and the
    // keyboard group from bit 13 up: Shift (1) in group 1 gives 0x2001.
    if (cookie->evtype == XI_KeyPress) {
      // Translate now, with the key map as it is when the event arrives.
      const unsigned int state = static_cast<unsigned int>(device->mods.effective) |
                                 (static_cast<unsigned int>(device->group.effective) << 13);
      unsigned int consumed = 0;
      XkbLookupKeySym(connection_.get(), static_cast<KeyCode>(device->detail), state, &consumed,
                      &recorded.keysym);
    }
    events_.push_back(recorded);
    // Pairs with XGetEventData; device points into this data and must not be used afterwards.
    XFreeEventData(connection_.get(), cookie);
  }

  X11Connection connection_;
  int xiOpcode_ = 0;
  Window window_ = 0;
  // Built on the display of connection_, so it is declared after it and destroyed before it.
  std::unique_ptr<X11OwnEventTest> ownTest_;
  std::vector<Recorded> events_;
};

// Unicode keysyms are the code point plus 0x01000000, so 0x0100C548 gives U+C548. Latin-1 keysyms
// equal their code point, so 0x61 gives 'a'. Anything else, such as Shift_L, gives 0.
char32_t codePointOf(KeySym keysym) {
  if ((keysym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(keysym & 0x00FFFFFF);
  if (keysym >= 0x20 && keysym <= 0xFF) return static_cast<char32_t>(keysym);
  return 0;
}

std::size_t countOf(const std::vector<Recorded>& events, int type) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.type == type;
  return n;
}

class XTestInputInterop : public ::testing::Test {
 protected:
  // The recorder is mapped and focused before the controller exists, so it is listening before the
  // first input is sent. A skip or a failed assertion here keeps the test body from running.
  void SetUp() override {
    if (!xvfb.isRunning()) GTEST_SKIP() << "cannot run Xvfb: " << xvfb.failure();
    recorder = std::make_unique<Recorder>(xvfb.displayName());
    poster = std::make_unique<X11EventPoster>(queue, xvfb.displayName());
    bounds = std::make_unique<RandRDisplayBounds>(xvfb.displayName());
    ASSERT_TRUE(poster->isPermitted()) << "Xvfb offers no XTEST";
    const auto displays = bounds->displays();
    ASSERT_FALSE(displays.empty()) << "RandR lists no display";
    displayID = displays.front().id;
    controller = std::make_unique<InputController>(*poster, *bounds);
  }

  // Works on its own copy and overwrites the generation, so whatever a test put there has no
  // effect.
  void handle(RemoteInput input) {
    input.generation = 1;
    controller->handle(input, displayID, 1);
  }
  // The codes are not X key codes, which start at 8: here 0 is the A key and 1 is S.
  static RemoteInput key(std::uint16_t code, bool down, std::uint64_t modifiers = 0) {
    RemoteInput input(InputKind::key, 1);
    input.keyCode = code;
    input.isDown = down;
    input.modifiers = modifiers;
    return input;
  }

  // Members are destroyed in reverse order: the controller goes before the poster and bounds it
  // was given, and the server goes last, after its clients.
  test::XvfbServer xvfb;
  test::ManualMainQueue queue;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<X11EventPoster> poster;
  std::unique_ptr<RandRDisplayBounds> bounds;
  std::unique_ptr<InputController> controller;
  std::uint32_t displayID = 0;
};

TEST_F(XTestInputInterop, ClickLandsOnTheMappedPixelAndOnlyOurEventsCountAsOurs) {
  // A pointer movement the server makes itself, before anything came through XTEST, is not ours.
  XWarpPointer(recorder->display(), None, DefaultRootWindow(recorder->display()), 0, 0, 0, 0, 100, 100);
  XSync(recorder->display(), False);
  // Without this wait the loop below could pass with no motion recorded at all.
  ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, XI_Motion) >= 1; },
                                std::chrono::seconds(5)));
  for (const auto& event : recorder->events()) {
    if (event.type == XI_Motion) {
      EXPECT_FALSE(event.ownEvent) << "source device " << event.sourceID;
    }
  }
  // The warp's events must not mix with those of the click counted below.
  recorder->events().clear();

  // The fractions are of a 1920 by 1080 display: 0.5 * 1920 = 960 and 0.25 * 1080 = 270, the pixel
  // expected below.
  RemoteInput down(InputKind::leftDown, 1);
  down.x = 0.5;
  down.y = 0.25;
  RemoteInput up = down;
  up.kind = InputKind::leftUp;
  handle(down);
  handle(up);
  // Events arrive in order, so once the release is here the press has been recorded too.
  ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, XI_ButtonRelease) >= 1; },
                                std::chrono::seconds(5)));
  ASSERT_EQ(countOf(recorder->events(), XI_ButtonPress), 1u);
  for (const auto& event : recorder->events()) {
    if (event.type != XI_ButtonPress) continue;
    EXPECT_EQ(event.detail, 1);
    EXPECT_DOUBLE_EQ(event.x, 960);
    EXPECT_DOUBLE_EQ(event.y, 270);
    EXPECT_TRUE(event.ownEvent) << "source device " << event.sourceID;
  }

  // Only the XTEST devices count as ours: not the masters, not the server's own devices.
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(recorder->display(), XIAllDevices, &count);
  ASSERT_NE(devices, nullptr);
  int ours = 0;
  for (int i = 0; i < count; ++i) {
    // The X server puts XTEST in the names of its test devices, which gives a check independent of
    // isOwnSource().
    const bool xtest = std::string_view(devices[i].name).find("XTEST") != std::string_view::npos;
    EXPECT_EQ(recorder->ownTest().isOwnSource(devices[i].deviceid), xtest) << devices[i].name;
    ours += xtest;
  }
  XIFreeDeviceInfo(devices);
  // One XTEST pointer and one XTEST keyboard. The count also keeps the loop from passing when no
  // name matched.
  EXPECT_EQ(ours, 2);
}

TEST_F(XTestInputInterop, ShiftFlagTypesTheUpperCaseKeysym) {
  namespace Flag = core::KeyboardMapping::ModifierFlag;
  handle(key(0, true, Flag::shift));  // A
  handle(key(0, false, Flag::shift));
  handle(key(1, true));  // s, no modifiers
  handle(key(1, false));
  // The two letters account for only two releases; a count of four also waits for keys pressed
  // alongside them.
  ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, XI_KeyRelease) >= 4; },
                                std::chrono::seconds(5)));
  std::vector<KeySym> typed;
  for (const auto& event : recorder->events()) {
    // Shift's own press is left out, so only the letters and their order are compared.
    if (event.type == XI_KeyPress && event.keysym != XK_Shift_L) typed.push_back(event.keysym);
  }
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_A, XK_s}));
}

TEST_F(XTestInputInterop, TextArrivesAsItsCodePoints) {
  RemoteInput text(InputKind::text, 1);
  text.text = "\xEC\x95\x88\xEB\x85\x95 abc";  // 안녕 abc
  handle(text);
  // Two syllables of three bytes each, a space and three letters make six code points, hence six
  // releases.
  ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, XI_KeyRelease) >= 6; },
                                std::chrono::seconds(5)));
  std::u32string received;
  for (const auto& event : recorder->events()) {
    // Nothing is filtered here: a press of a modifier would add a 0 and fail the comparison.
    if (event.type == XI_KeyPress) received.push_back(codePointOf(event.keysym));
  }
  EXPECT_EQ(received, U"\uC548\uB155 abc");

  // The borrowed key codes are given back a moment later. The poster's
  // requests travel on its own connection, so the server may take a moment.
  queue.advance(X11EventPoster::mappingHoldTime);
  // Searches the server's whole key map for the keysym of U+C548, the first syllable typed. A
  // failed read counts as still mapped, so it cannot pass for a code given back.
  const auto stillMapped = [&] {
    int perCode = 0, minCode = 0, maxCode = 0;
    XDisplayKeycodes(recorder->display(), &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(recorder->display(), static_cast<KeyCode>(minCode),
                                      maxCode - minCode + 1, &perCode);
    if (!map) return true;
    bool found = false;
    // The map holds perCode keysyms for each key code: codes 8 to 255 with 7 each would make 248 *
    // 7 = 1736 entries.
    for (int i = 0; i < (maxCode - minCode + 1) * perCode; ++i) found = found || map[i] == 0x0100C548u;
    XFree(map);
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (stillMapped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(stillMapped());
}

TEST_F(XTestInputInterop, ReleaseAllLeavesNoKeyOrButtonDown) {
  handle(key(56, true));  // Shift
  handle(key(0, true));
  handle(key(123, true));  // left arrow
  RemoteInput down(InputKind::leftDown, 1);
  down.x = 0.1;
  down.y = 0.1;
  handle(down);
  XSync(recorder->display(), False);
  char keys[32] = {};
  XQueryKeymap(recorder->display(), keys);
  int held = 0;
  // The key map has one bit per key code, 32 * 8 = 256 in all, so the set bits are the keys down.
  // The mouse button is not among them, which leaves three.
  for (char byte : keys) held += __builtin_popcount(static_cast<unsigned char>(byte));
  EXPECT_EQ(held, 3);

  controller->releaseAll();
  XSync(recorder->display(), False);
  // The poster uses a connection of its own, so syncing the recorder's does not show that its
  // requests were handled; the arriving release does.
  ASSERT_TRUE(recorder->waitFor([](const auto& events) { return countOf(events, XI_ButtonRelease) >= 1; },
                                std::chrono::seconds(5)));
  XQueryKeymap(recorder->display(), keys);
  for (char byte : keys) EXPECT_EQ(byte, 0);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(recorder->display(), DefaultRootWindow(recorder->display()), &root, &child, &rx, &ry, &wx,
                &wy, &mask);
  // The mask also carries modifier bits; only those of the left and right buttons are looked at
  // here.
  EXPECT_EQ(mask & (Button1Mask | Button3Mask), 0u);
}

}  // namespace
}  // namespace kestrune
