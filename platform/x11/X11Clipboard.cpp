/*
 * Reads and writes text through X's CLIPBOARD selection over two separate connections. A write
 * goes to the Owner, whose thread takes the selection and then serves other clients from its copy
 * of the text. A read is a job on reads_, in which the Reader asks the current owner to place the
 * text in a property of the Reader's window. Because the two sides share neither thread nor
 * connection, a read can also be answered by our own Owner. Both work against a deadline.
 */
#include "platform/x11/X11Clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "core/base/Utf8Text.hpp"
#include "platform/x11/X11Connection.hpp"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

// Property data from Xlib has to go back through XFree; holding it in XData does so on whichever
// path leaves the reading code.
struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data) XFree(data);
  }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// Latin-1 values equal the first 256 code points, so a byte from 0x80 up becomes two: 0xE9 turns
// into 0xC3 0xA9. The result can be twice as long as the input.
std::string latin1ToUtf8(const unsigned char* data, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The text as Latin-1 (what the STRING target means); none when a character
// lies beyond it.
std::optional<std::string> utf8ToLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[++i]);
      // 0xC3 0xA9 gives (3 << 6) | 0x29, which is 0xE9. The second byte is not checked here;
      // writeText() has already refused malformed text.
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Waits for the next event the predicate accepts, discarding the others,
// until the deadline; false when none came or the connection broke.
bool awaitEvent(Display* display, XEvent& event, Clock::time_point deadline,
                const std::function<bool(const XEvent&)>& wanted) {
  for (;;) {
    // Xlib may hold events it has already read, which poll cannot see, so its queue is emptied
    // before waiting.
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (wanted(event)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast cuts fractions off, so less than a millisecond left counts as none.
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    // An interrupted poll goes round again, and the time left is worked out anew.
    if (ready < 0) continue;
    if (fd.revents & (POLLERR | POLLHUP)) return false;
  }
}

}  // namespace

// Holds the selection: a thread with its own connection and window that
// takes ownership when asked and answers every request for the text.
class X11Clipboard::Owner {
 public:
  // Finishes its X calls before starting the thread, which then has the connection to itself until
  // it is joined. If the display, the eventfd or the thread cannot be had, isRunning() stays false
  // and take() refuses.
  Owner(const std::string& displayName, const core::ThreadStarter& starter)
      : connection_(displayName), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    Display* display = connection_.get();
    if (!display || wake_ < 0) return;
    // The window is not mapped; it is there to own the selection and to receive events.
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    // Needed for the PropertyNotify that brings the server time; selection events arrive without a
    // mask.
    XSelectInput(display, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display, "CLIPBOARD", False);
    targets_ = XInternAtom(display, "TARGETS", False);
    utf8_ = XInternAtom(display, "UTF8_STRING", False);
    stamp_ = XInternAtom(display, "KESTRUNE_OWNER_TIME", False);
    XSync(display, False);
    if (auto thread = starter.start([this] { run(); })) thread_ = std::move(*thread);
  }

  ~Owner() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      // The thread may be asleep in poll, so the flag alone would not be noticed.
      signal();
      thread_.join();
    }
    if (window_ && connection_.get()) XDestroyWindow(connection_.get(), window_);
    if (wake_ >= 0) close(wake_);
  }

  bool isRunning() const { return thread_.joinable(); }

  // Completes on the owner's thread once the selection is ours, or with
  // false at the deadline; at once when the owner cannot work.
  void take(std::string text, Clock::time_point deadline, WriteCompletion completion) {
    // Carries the older request out of the locked block: its completion may call take() again,
    // which would lock mutex_ a second time.
    std::optional<Pending> replaced;
    {
      std::unique_lock lock(mutex_);
      if (!isRunning() || lost_ || stopping_) {
        lock.unlock();
        completion(false);
        return;
      }
      // Only the newest text is wanted: an older request still waiting fails.
      if (pending_) replaced.emplace(std::move(*pending_));
      pending_.emplace(Pending{std::move(text), deadline, std::move(completion)});
    }
    if (replaced) replaced->done(false);
    signal();
  }

 private:
  // A write waiting for ownership. Whoever moves it out of pending_ under the mutex calls done, so
  // it is called once.
  struct Pending {
    std::string text;
    Clock::time_point deadline;
    WriteCompletion done;
  };

  // The pending request, when there is one and `expired` says it is over.
  std::optional<Pending> takePending(bool expiredOnly) {
    std::lock_guard lock(mutex_);
    if (!pending_ || (expiredOnly && Clock::now() < pending_->deadline)) return std::nullopt;
    // Moved out under the lock and handed back, so that the caller runs done with mutex_ free.
    std::optional<Pending> out(std::move(*pending_));
    pending_.reset();
    return out;
  }

  int millisecondsToDeadline() {
    std::lock_guard lock(mutex_);
    // A negative timeout makes poll wait without limit.
    if (!pending_) return -1;
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once, again and again,
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_->deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  // The eventfd adds its writes up, so several signals sent before the thread looks make one
  // wake-up.
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
  }

  // Alternates between X events and the wake descriptor. A write passes through here twice: the
  // wake-up asks for a time stamp, and the PropertyNotify that answers leads through handle() to
  // takeOwnership(). A lost connection ends the first loop, and the second stays to refuse
  // requests until the destructor stops it.
  void run() {
    Display* display = connection_.get();
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(display, event);
      }
      // Reading is what reveals a broken connection, so this follows the drained queue.
      if (connection_.lost()) break;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = poll(fds, 2, millisecondsToDeadline());
      // A request the server did not let us finish in time fails.
      if (auto expired = takePending(true)) expired->done(false);
      // Zero is a timeout and a negative value a failed poll; neither leaves a descriptor to
      // serve.
      if (ready <= 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = read(wake_, &count, sizeof count);
        std::unique_lock lock(mutex_);
        if (stopping_) {
          // takePending() locks mutex_ itself, so it has to be free by then.
          lock.unlock();
          if (auto left = takePending(false)) left->done(false);
          return;
        }
        // One stamp is outstanding at a time: a newer text that replaces pending_ meanwhile is
        // served by the same answer.
        if (pending_ && !stampRequested_) {
          // Ownership is taken with a server time, which a property change on
          // our own window tells; the answer comes as a PropertyNotify.
          XChangeProperty(display, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
          XFlush(display);
          stampRequested_ = true;
        }
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    // The server is gone: every request fails from now on; wait for the stop.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Set before the waiting request is taken out: a take() that comes later sees the flag and
        // fails by itself, so none is left behind.
        lost_ = true;
      }
      if (auto left = takePending(false)) left->done(false);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd wake{wake_, POLLIN, 0};
      poll(&wake, 1, -1);
      std::uint64_t count = 0;
      // Resets the counter; otherwise the next poll would return immediately.
      [[maybe_unused]] const auto got = read(wake_, &count, sizeof count);
    }
  }

  void handle(Display* display, const XEvent& event) {
    switch (event.type) {
      case PropertyNotify:
        if (event.xproperty.window == window_ && event.xproperty.atom == stamp_)
          takeOwnership(display, event);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          // Another client has the clipboard now, so answer() refuses from here on and the old
          // text is dropped.
          owned_ = false;
          text_.clear();
        }
        break;
      case SelectionRequest:
        answer(display, event.xselectionrequest);
        break;
      default:
        break;
    }
  }

  void takeOwnership(Display* display, const XEvent& event) {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      // Deleting or changing the stamp property without a request of ours outstanding means
      // nothing.
      if (!stampRequested_) return;
      stampRequested_ = false;
      // The request may have expired while the stamp was on its way; the clipboard is then left
      // alone.
      if (!pending_) return;
      pending.emplace(std::move(*pending_));
      pending_.reset();
    }
    const Time time = event.xproperty.time;
    XSetSelectionOwner(display, clipboard_, window_, time);
    // The server ignores a claim older than the last change of owner and reports no error, so the
    // result is asked for.
    const bool taken = XGetSelectionOwner(display, clipboard_) == window_;
    if (taken) {
      owned_ = true;
      ownedSince_ = time;
      text_ = std::move(pending->text);
    }
    pending->done(taken);
    // A request that arrived meanwhile asks for another stamp.
    std::lock_guard lock(mutex_);
    if (pending_) signal();
  }

  // Replies with a SelectionNotify in every case. Its property starts as None, which means
  // refusal, and is filled in once the data has been stored in the requestor's window.
  void answer(Display* display, const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Obsolete clients name no property: the target stands for it.
    const Atom property = request.property != None ? request.property : request.target;
    // A request stamped before we took the selection was meant for an earlier owner. CurrentTime
    // carries no stamp and is accepted.
    const bool current = request.time == CurrentTime || request.time >= ownedSince_;
    if (owned_ && current && request.selection == clipboard_ && request.owner == window_) {
      if (request.target == targets_) {
        // Xlib takes 32-bit property data as an array of C longs, which is what Atom is, even
        // where a long has 64 bits.
        const Atom offered[] = {targets_, utf8_, XA_STRING};
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        reply.xselection.property = property;
      } else if (request.target == utf8_) {
        XChangeProperty(display, request.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
        reply.xselection.property = property;
      } else if (request.target == XA_STRING) {
        // Text with a character beyond U+00FF is refused for STRING rather than sent with
        // characters missing.
        if (const auto latin1 = utf8ToLatin1(text_)) {
          XChangeProperty(display, request.requestor, property, XA_STRING, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(latin1->data()),
                          static_cast<int>(latin1->size()));
          reply.xselection.property = property;
        }
      }
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
    // A requestor window gone meanwhile gives an error that only this answer concerned.
    X11Connection::takeLastError();
  }

  X11Connection connection_;
  int wake_ = -1;
  Window window_ = 0;
  Atom clipboard_ = None;
  Atom targets_ = None;
  Atom utf8_ = None;
  Atom stamp_ = None;
  std::thread thread_;

  // Guards stopping_, lost_ and pending_, which other threads share with the owner's thread;
  // stampRequested_ is changed under it too.
  std::mutex mutex_;
  bool stopping_ = false;
  bool lost_ = false;
  std::optional<Pending> pending_;
  // True from asking for a stamp until its PropertyNotify arrives.
  bool stampRequested_ = false;

  // The thread's own state.
  bool owned_ = false;
  // The server's time, not this machine's clock, so it can be compared with the times in requests.
  Time ownedSince_ = 0;
  std::string text_;
};

// Asks the selection's owner for the text, on a connection used by one call at a time.
class X11Clipboard::Reader {
 public:
  explicit Reader(const std::string& displayName) : connection_(displayName) {
    Display* display = connection_.get();
    if (!display) return;
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    // The pieces of an incremental transfer are announced by property changes.
    XSelectInput(display, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display, "CLIPBOARD", False);
    utf8_ = XInternAtom(display, "UTF8_STRING", False);
    text_ = XInternAtom(display, "TEXT", False);
    incr_ = XInternAtom(display, "INCR", False);
    property_ = XInternAtom(display, "KESTRUNE_CLIPBOARD", False);
    XSync(display, False);
  }

  ~Reader() {
    if (window_ && connection_.get() && !connection_.lost()) XDestroyWindow(connection_.get(), window_);
  }

  bool isOpen() const { return connection_.isOpen() && window_ != 0; }

  std::optional<std::string> read(std::size_t maximumBytes) {
    // Held for the whole transfer, since reads share one window and one property.
    std::lock_guard lock(mutex_);
    Display* display = connection_.get();
    if (!isOpen() || connection_.lost()) return std::nullopt;
    // One deadline covers all targets together, not each attempt.
    const auto deadline = Clock::now() + readTimeBound;
    // Whatever a previous, abandoned transfer left behind is not this answer.
    XDeleteProperty(display, window_, property_);
    // Brings in the events already on their way, so that the loop below can discard them.
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent stale;
      XNextEvent(display, &stale);
    }
    // UTF-8 comes first as it loses nothing; Latin-1 is next, and TEXT leaves the encoding to the
    // owner. A refusal moves on to the next target, while a failure such as a timeout or too long
    // a text ends the read.
    for (const Atom target : {utf8_, XA_STRING, text_}) {
      const auto outcome = convert(display, target, maximumBytes, deadline);
      if (outcome.kind == Outcome::text) return outcome.value;
      if (outcome.kind == Outcome::failed) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  struct Outcome {
    // The default is failed, so a plain {} returned from convert() ends the whole read.
    enum Kind { text, refused, failed } kind = failed;
    std::string value;
  };

  Outcome convert(Display* display, Atom target, std::size_t maximumBytes, Clock::time_point deadline) {
    XConvertSelection(display, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display);
    XEvent event;
    const bool notified = awaitEvent(display, event, deadline, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ &&
             e.xselection.selection == clipboard_;
    });
    if (!notified) return {};
    if (event.xselection.property == None) return {Outcome::refused, {}};

    // One byte past the bound tells that the text is too long.
    const long words = static_cast<long>((maximumBytes + 1 + 3) / 4);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, window_, property_, 0, words, True, AnyPropertyType, &type, &format,
                           &count, &after, &raw) != Success) {
      return {};
    }
    XData data(raw);
    std::string bytes;
    Atom textType = type;
    if (type == incr_) {
      // Deleting the INCR property (done by the read above) asks for the first piece.
      if (!readIncrementally(display, maximumBytes, deadline, bytes, textType)) return {};
    } else {
      if (format != 8) return {Outcome::refused, {}};
      // Rounding up to whole units can let a few bytes past the bound through, so count is tested
      // as well as the unread rest.
      if (after > 0 || count > maximumBytes) return {};
      bytes.assign(reinterpret_cast<const char*>(data.get()), count);
    }
    if (textType == utf8_) {
      if (!core::isWellFormedUtf8(bytes)) return {};
      return {Outcome::text, std::move(bytes)};
    }
    if (textType == XA_STRING) {
      auto converted = latin1ToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      // Checked again, because the conversion can double the length.
      if (converted.size() > maximumBytes) return {};
      return {Outcome::text, std::move(converted)};
    }
    // COMPOUND_TEXT and the like: try the next target.
    return {Outcome::refused, {}};
  }

  // Collects the pieces of an INCR transfer. Reading a piece to its end also deletes the property,
  // which tells the owner to send the next; an empty piece closes the transfer. The deadline
  // covers all pieces together.
  bool readIncrementally(Display* display, std::size_t maximumBytes, Clock::time_point deadline,
                         std::string& bytes, Atom& type) {
    XFlush(display);
    for (;;) {
      XEvent event;
      const bool arrived = awaitEvent(display, event, deadline, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!arrived) return false;
      // Cannot wrap below zero, because a piece larger than the room left is rejected before it is
      // appended.
      const std::size_t room = maximumBytes - bytes.size();
      const long words = static_cast<long>((room + 1 + 3) / 4);
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* raw = nullptr;
      Atom pieceType = None;
      if (XGetWindowProperty(display, window_, property_, 0, words, True, AnyPropertyType, &pieceType,
                             &format, &count, &after, &raw) != Success) {
        return false;
      }
      XData data(raw);
      if (format != 8 && count > 0) return false;
      if (count == 0) return true;
      if (after > 0 || count > room) return false;
      // Set from pieces with data; the empty closing piece has already returned.
      type = pieceType;
      bytes.append(reinterpret_cast<const char*>(data.get()), count);
    }
  }

  std::mutex mutex_;
  X11Connection connection_;
  Window window_ = 0;
  Atom clipboard_ = None;
  Atom utf8_ = None;
  Atom text_ = None;
  Atom incr_ = None;
  Atom property_ = None;
};

X11Clipboard::X11Clipboard(const std::string& displayName, const core::ThreadStarter& starter)
    : owner_(std::make_unique<Owner>(displayName, starter)),
      reader_(std::make_unique<Reader>(displayName)),
      reads_(std::make_unique<core::JobThread>(starter)) {}

X11Clipboard::~X11Clipboard() {
  // Reads still waiting end before the reader's connection does.
  reads_.reset();
}

bool X11Clipboard::isAvailable() const {
  // Both directions have to work: a clipboard that could just read or just write counts as
  // unavailable.
  return owner_->isRunning() && reader_->isOpen() && reads_->isRunning();
}

void X11Clipboard::readText(std::size_t maximumBytes, ReadCompletion completion) {
  // Two closures need the completion, and moving it into one would leave the other without it.
  auto shared = std::make_shared<ReadCompletion>(std::move(completion));
  reads_->post({[reader = reader_.get(), maximumBytes, shared] { (*shared)(reader->read(maximumBytes)); },
                [shared] { (*shared)(std::nullopt); }});
}

void X11Clipboard::writeText(std::string text, WriteCompletion completion) {
  // Refused on the caller's thread, before the owner is involved, so the text it serves as
  // UTF8_STRING is well formed.
  if (!core::isWellFormedUtf8(text)) return completion(false);
  owner_->take(std::move(text), Clock::now() + writeTimeBound, std::move(completion));
}

}  // namespace kestrune
