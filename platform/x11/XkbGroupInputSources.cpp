/*
 * Turns the layout and variant names that the XKB rules keep on the root window into identifiers,
 * and takes an identifier's position in that list as its group number. Reading, listing and
 * selecting each build the list afresh over one connection. Watching uses a second connection
 * owned by a thread, which posts a task to the main queue for each group change. Those tasks hold
 * the handler weakly, so stopping the watch also silences tasks already queued.
 */
#include "platform/x11/XkbGroupInputSources.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XKBrules.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kestrune {

namespace {

// Empty parts are kept so that variants stay lined up with their layouts: ",kr104" gives "" and
// "kr104". Null or empty text gives one empty part, not an empty list.
std::vector<std::string> splitCommas(const char* text) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == ',') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(*p);
    }
  }
  parts.push_back(current);
  return parts;
}

bool openXkb(Display* display) {
  if (!display) return false;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  return XkbQueryExtension(display, &opcode, &event, &error, &major, &minor) == True;
}

}  // namespace

// Owns the watching thread and its connection; stopping wakes it through an eventfd.
class XkbGroupInputSources::Watcher {
 public:
  Watcher(core::MainQueue& mainQueue, const std::string& displayName, std::weak_ptr<Handler> handler)
      : connection_(displayName), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    Display* display = connection_.get();
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!display || wake_ < 0 || !XkbQueryExtension(display, &opcode, &xkbEvent_, &error, &major, &minor)) {
      return;
    }
    // Only group changes are asked for, so a press of Shift does not wake the thread. The sync
    // brings the request to the server before the thread starts; from then on that thread alone
    // uses this connection.
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    XSync(display, False);
    thread_ = std::thread([this, &mainQueue, handler = std::move(handler)] { run(mainQueue, handler); });
  }

  ~Watcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      // This makes the eventfd readable, which ends the poll. The join must come before the
      // descriptor and the connection go away, since run uses both.
      [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
  }

 private:
  void run(core::MainQueue& mainQueue, const std::weak_ptr<Handler>& handler) {
    Display* display = connection_.get();
    while (true) {
      // Xlib may already hold events in its own queue, where a poll of the socket cannot see them,
      // so the queue is emptied before each wait.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != xkbEvent_) continue;
        const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
        // XKB events share one event type; the kind is in xkb_type.
        if (xkb.any.xkb_type != XkbStateNotify || !(xkb.state.changed & XkbGroupStateMask)) continue;
        // The handler is looked up when the task runs: a stop in between wins.
        mainQueue.post([handler] {
          if (const auto current = handler.lock(); current && current->call) current->call();
        });
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
      // On a lost connection poll would return at once every time, so the thread ends instead of
      // spinning.
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  X11Connection connection_;
  int wake_ = -1;
  int xkbEvent_ = 0;
  std::thread thread_;
};

XkbGroupInputSources::XkbGroupInputSources(core::MainQueue& mainQueue, const std::string& displayName)
    : mainQueue_(mainQueue), displayName_(displayName), connection_(displayName) {
  xkb_ = openXkb(connection_.get());
}

XkbGroupInputSources::~XkbGroupInputSources() {
  observeSelection({});
}

std::vector<std::string> XkbGroupInputSources::groupIDs() {
  std::vector<std::string> ids;
  if (!xkb_) return ids;
  char* rulesFile = nullptr;
  XkbRF_VarDefsRec names{};
  if (!XkbRF_GetNamesProp(connection_.get(), &rulesFile, &names)) return ids;
  const auto layouts = splitCommas(names.layout);
  const auto variants = splitCommas(names.variant);
  for (std::size_t i = 0; i < layouts.size() && i < XkbNumKbdGroups; ++i) {
    if (layouts[i].empty()) continue;
    // Layouts "us,kr" with variants ",kr104" give "us" and "kr(kr104)"; a layout beyond the end of
    // the variant list has no variant.
    const std::string variant = i < variants.size() ? variants[i] : std::string();
    ids.push_back(variant.empty() ? layouts[i] : layouts[i] + "(" + variant + ")");
  }
  std::free(rulesFile);
  std::free(names.model);
  std::free(names.layout);
  std::free(names.variant);
  std::free(names.options);
  return ids;
}

std::optional<std::string> XkbGroupInputSources::currentSourceID() {
  if (!xkb_) return std::nullopt;
  XkbStateRec state{};
  if (XkbGetState(connection_.get(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
  const auto ids = groupIDs();
  // The group comes from the keyboard state and the names from a property, so the two can
  // disagree; a group without a name gives no source.
  if (state.group >= ids.size()) return std::nullopt;
  return ids[state.group];
}

std::optional<std::vector<KeyboardInputSource>> XkbGroupInputSources::enabledSources() {
  const auto ids = groupIDs();
  if (ids.empty()) return std::nullopt;
  Display* display = connection_.get();
  // A group types Latin letters when the key that is "a" on the core map gives
  // a Latin letter in it. Keys whose groups are all alike carry only one, and
  // XKB folds a higher group back into range as the key's group info says.
  const KeyCode letterKey = XKeysymToKeycode(display, XK_a);
  const std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> map(
      XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd),
      [](XkbDescPtr desc) { XkbFreeKeyboard(desc, 0, True); });
  std::vector<KeyboardInputSource> sources;
  for (std::size_t group = 0; group < ids.size(); ++group) {
    KeySym keysym = NoSymbol;
    if (map && letterKey != 0) {
      const int groups = XkbKeyNumGroups(map.get(), letterKey);
      int effective = static_cast<int>(group);
      // With 2 groups on the key and group 3 wanted, clamping gives 1, wrapping gives 3 % 2 = 1,
      // and redirecting gives the group stored in the info, or 0 if the key lacks it. A key with
      // one group ends at 0 in each case.
      if (groups > 0 && effective >= groups) {
        const unsigned char info = XkbKeyGroupInfo(map.get(), letterKey);
        switch (XkbOutOfRangeGroupAction(info)) {
          case XkbClampIntoRange:
            effective = groups - 1;
            break;
          case XkbRedirectIntoRange:
            effective = XkbOutOfRangeGroupNumber(info) < groups ? XkbOutOfRangeGroupNumber(info) : 0;
            break;
          default:
            effective %= groups;
            break;
        }
      }
      // Level 0 is the symbol without Shift. With no map, key or groups the keysym stays NoSymbol
      // and the source counts as not Latin.
      if (groups > 0) keysym = XkbKeySymEntry(map.get(), letterKey, 0, effective);
    }
    const bool latin = (keysym >= XK_a && keysym <= XK_z) || (keysym >= XK_A && keysym <= XK_Z);
    sources.push_back(KeyboardInputSource{ids[group], latin});
  }
  return sources;
}

void XkbGroupInputSources::select(const std::string& id) {
  const auto ids = groupIDs();
  for (std::size_t group = 0; group < ids.size(); ++group) {
    // An unknown identifier leaves the group as it is; of two equal ones the first wins.
    if (ids[group] != id) continue;
    XkbLockGroup(connection_.get(), XkbUseCoreKbd, static_cast<unsigned int>(group));
    // The selection shows in the next read, so it must have reached the server.
    XSync(connection_.get(), False);
    return;
  }
}

void XkbGroupInputSources::observeSelection(std::function<void()> handler) {
  // The watcher goes first: its destructor joins the thread, so no further task can be posted once
  // the handler is dropped.
  watcher_.reset();
  handler_.reset();
  if (!handler || !xkb_) return;
  handler_ = std::make_shared<Handler>(Handler{std::move(handler)});
  watcher_ = std::make_unique<Watcher>(mainQueue_, displayName_, handler_);
}

}  // namespace kestrune
