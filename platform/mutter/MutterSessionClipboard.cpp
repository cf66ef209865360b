#include "platform/mutter/MutterSessionClipboard.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "core/base/Utf8Text.hpp"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* remoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";

// What a text put here is offered as: the Wayland name, the X11 one (for
// Xwayland's clients) and plain text, all served as the same UTF-8 bytes.
constexpr const char* servedTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
// What is asked of another owner, best first. Unnamed plain text is taken
// as UTF-8 (and refused when it is not); STRING is Latin-1.
constexpr const char* latin1Type = "STRING";
constexpr std::chrono::milliseconds readRetryPause{20};
constexpr std::chrono::milliseconds firstOwnerWait{200};
constexpr std::chrono::milliseconds handOverGrace{150};
constexpr const char* readTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", latin1Type};

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using FdList = std::unique_ptr<GUnixFDList, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// A file descriptor closed when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Blocks SIGPIPE on this thread while it lives, so that writing into a pipe
// whose reader went away fails with EPIPE instead of ending the process;
// a signal raised meanwhile is taken off the thread before the mask returns.
class PipeSignalHold {
 public:
  PipeSignalHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalHold() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// The one descriptor a reply of type (h) carries; every other one the
// message held is closed.
Descriptor takeDescriptor(GVariant* reply, GUnixFDList* list) {
  if (!reply || !list) return Descriptor();
  gint32 handle = -1;
  g_variant_get(reply, "(h)", &handle);
  gint count = 0;
  gint* fds = g_unix_fd_list_steal_fds(list, &count);
  Descriptor wanted;
  for (gint i = 0; i < count; ++i) {
    Descriptor each(fds[i]);
    if (i == handle) wanted = std::move(each);
  }
  g_free(fds);
  return wanted;
}

std::string latin1ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool isServed(const std::string& mimeType) {
  return std::any_of(std::begin(servedTypes), std::end(servedTypes),
                     [&](const char* type) { return mimeType == type; });
}

// Reads to the end of the pipe, at most limit bytes; none when more came,
// the pipe failed or the deadline passed first.
std::optional<std::string> readAll(int fd, std::size_t limit, Clock::time_point deadline) {
  // The compositor hands the read end over non-blocking; made sure of here.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t got = ::read(fd, buffer, room);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      if (bytes.size() > limit) return std::nullopt;
      continue;
    }
    if (got == 0) return bytes;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    const int left = millisecondsUntil(deadline);
    if (left == 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, left) < 0 && errno != EINTR) return std::nullopt;
  }
}

bool writeAll(int fd, const std::string& bytes, Clock::time_point deadline) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  PipeSignalHold hold;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int left = millisecondsUntil(deadline);
    if (left == 0) return false;
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, left) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

MutterSessionClipboard::MutterSessionClipboard(_GDBusConnection* connection, std::string sessionPath)
    : connection_(connection), sessionPath_(std::move(sessionPath)) {}

bool MutterSessionClipboard::enable() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Enabled without types: the session listens to owner changes and owns
  // nothing until a text is written. The compositor tells the current
  // owner before it answers.
  Variant reply(g_dbus_connection_call_sync(
      connection_, remoteDesktopName, sessionPath_.c_str(), remoteDesktopSession, "EnableClipboard",
      g_variant_new("(a{sv})", &options), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(answerBound.count()), nullptr, nullptr));
  std::lock_guard lock(mutex_);
  enabled_ = reply != nullptr;
  enabledAt_ = Clock::now();
  return enabled_;
}

bool MutterSessionClipboard::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void MutterSessionClipboard::ownerChanged(_GVariant* options) {
  if (!options || !g_variant_is_of_type(options, G_VARIANT_TYPE_VARDICT)) return;
  // No keys: nobody owns the clipboard.
  std::vector<std::string> types;
  if (Variant listed{g_variant_lookup_value(options, "mime-types", nullptr)}) {
    // The compositor wraps the list in a one-element tuple.
    Variant list = g_variant_is_of_type(listed.get(), G_VARIANT_TYPE("(as)"))
                       ? Variant(g_variant_get_child_value(listed.get(), 0))
                       : std::move(listed);
    if (g_variant_is_of_type(list.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize count = 0;
      const gchar** strings = g_variant_get_strv(list.get(), &count);
      for (gsize i = 0; i < count; ++i) types.emplace_back(strings[i]);
      g_free(strings);
    }
  }
  gboolean owner = FALSE;
  g_variant_lookup(options, "session-is-owner", "b", &owner);
  {
    std::lock_guard lock(mutex_);
    ++ownerChanges_;
    sessionOwns_ = owner != FALSE;
    offered_ = sessionOwns_ ? std::vector<std::string>() : std::move(types);
    // The device's text is kept no longer than the clipboard holds it.
    if (!sessionOwns_ && !writing_) ownText_.clear();
  }
  changed_.notify_all();
}

void MutterSessionClipboard::transferRequested(const std::string& mimeType, std::uint32_t serial) {
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    text = ownText_;
    version = written_;
  }
  GUnixFDList* received = nullptr;
  GError* failure = nullptr;
  // Waited for as long as the compositor may still answer: an answer that
  // comes after the wait is dropped with its pipe unwritten, which the reader
  // takes for an empty text, and the compositor's keeper would keep that.
  Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, remoteDesktopName, sessionPath_.c_str(), remoteDesktopSession, "SelectionWrite",
      g_variant_new("(u)", serial), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(answerBound.count()), nullptr, &received, nullptr, &failure));
  Error error(failure);
  FdList list(received);
  // A serial the compositor has dropped meanwhile has nobody waiting.
  if (!reply) return;
  Descriptor pipe = takeDescriptor(reply.get(), list.get());
  // A type never offered is answered with nothing: the pipe's end is the answer.
  const bool written =
      pipe.get() >= 0 && isServed(mimeType) && writeAll(pipe.get(), text, Clock::now() + writeTimeBound);
  pipe = Descriptor();
  // Answered once the compositor has gone on past the pipe's end, which its
  // keeper reads as soon as it can.
  Variant done(g_dbus_connection_call_sync(
      connection_, remoteDesktopName, sessionPath_.c_str(), remoteDesktopSession, "SelectionWriteDone",
      g_variant_new("(ub)", serial, written ? TRUE : FALSE), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(writeTimeBound.count()), nullptr, nullptr));
  if (written) {
    {
      std::lock_guard lock(mutex_);
      handedOut_ = std::max(handedOut_, version);
    }
    changed_.notify_all();
  }
}

std::optional<std::string> MutterSessionClipboard::readText(std::size_t maximumBytes) {
  const auto deadline = Clock::now() + readTimeBound;
  std::string type;
  {
    std::unique_lock lock(mutex_);
    if (!enabled_) return std::nullopt;
    // Right after the session started, the compositor's word on the current
    // owner may still be on its way; none comes when nobody owns the clipboard.
    changed_.wait_until(lock, std::min(deadline, enabledAt_ + firstOwnerWait),
                        [&] { return ownerChanges_ > 0; });
    // The compositor refuses to read a session's own clipboard back.
    if (sessionOwns_) {
      if (ownText_.size() > maximumBytes) return std::nullopt;
      return ownText_;
    }
    for (const char* wanted : readTypes) {
      if (std::find(offered_.begin(), offered_.end(), wanted) != offered_.end()) {
        type = wanted;
        break;
      }
    }
  }
  if (type.empty()) return std::nullopt;

  Variant reply;
  Error error;
  FdList list;
  for (;;) {
    GUnixFDList* received = nullptr;
    GError* failure = nullptr;
    reply.reset(g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, remoteDesktopName, sessionPath_.c_str(), remoteDesktopSession, "SelectionRead",
        g_variant_new("(s)", type.c_str()), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        std::max(millisecondsUntil(deadline), 1), nullptr, &received, nullptr, &failure));
    error.reset(failure);
    list.reset(received);
    // The compositor counts a read as going on for a moment after its pipe
    // has ended, and refuses the next one meanwhile.
    const bool busy =
        !reply && error && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED);
    if (!busy || millisecondsUntil(deadline) <= readRetryPause.count()) break;
    std::this_thread::sleep_for(readRetryPause);
  }
  if (!reply) {
    // The session took the clipboard and the compositor's word of it is
    // still on its way: the text is the one written here.
    if (error && error->message && std::strstr(error->message, "own selection")) {
      std::lock_guard lock(mutex_);
      if (ownText_.size() > maximumBytes) return std::nullopt;
      return ownText_;
    }
    return std::nullopt;
  }
  Descriptor pipe = takeDescriptor(reply.get(), list.get());
  if (pipe.get() < 0) return std::nullopt;
  // Closing the pipe early tells the compositor to give up its side.
  auto bytes = readAll(pipe.get(), maximumBytes, deadline);
  if (!bytes) return std::nullopt;
  if (type == latin1Type) {
    auto text = latin1ToUtf8(*bytes);
    if (text.size() > maximumBytes) return std::nullopt;
    return text;
  }
  if (!core::isWellFormedUtf8(*bytes)) return std::nullopt;
  return bytes;
}

void MutterSessionClipboard::handOver() {
  std::unique_lock lock(mutex_);
  if (!enabled_ || !sessionOwns_) return;
  // The compositor's keeper asks for the text as soon as the session owns
  // it; the session's end would cut that short.
  changed_.wait_for(lock, writeTimeBound, [&] { return handedOut_ >= written_; });
  // The keeper reads the pipe on its own time after the session has closed
  // its end; a session ended at once would still take the text along.
  lock.unlock();
  std::this_thread::sleep_for(handOverGrace);
}

bool MutterSessionClipboard::writeText(const std::string& text) {
  if (!core::isWellFormedUtf8(text)) return false;
  const auto deadline = Clock::now() + writeTimeBound;
  std::uint64_t before = 0;
  std::uint64_t version = 0;
  std::string previous;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return false;
    // In place before the call: the compositor asks for the text (its own
    // clipboard keeper does at once) before it answers.
    previous = std::exchange(ownText_, text);
    before = ownerChanges_;
    writing_ = true;
    version = ++written_;
  }
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
  for (const char* type : servedTypes) g_variant_builder_add(&types, "s", type);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
  Variant reply(g_dbus_connection_call_sync(
      connection_, remoteDesktopName, sessionPath_.c_str(), remoteDesktopSession, "SetSelection",
      g_variant_new("(a{sv})", &options), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      std::max(millisecondsUntil(deadline), 1), nullptr, nullptr));
  std::unique_lock lock(mutex_);
  if (!reply) {
    writing_ = false;
    // A clipboard this session still owns keeps serving what it held.
    ownText_ = sessionOwns_ ? std::move(previous) : std::string();
    return false;
  }
  // The owner change the call caused comes after its answer, maybe behind
  // older ones: until it is seen, those must not drop the text, and reads
  // made after this return must see the session as the owner.
  changed_.wait_until(lock, deadline, [&] { return ownerChanges_ > before && sessionOwns_; });
  writing_ = false;
  // The compositor's keeper asks for the text as soon as the session owns it.
  // Until it has its copy, a session the desktop ends would take the text
  // along; once it has, the text outlives the session however that ends.
  changed_.wait_until(lock, deadline, [&] { return handedOut_ >= version || !sessionOwns_; });
  return true;
}

}  // namespace kestrune
