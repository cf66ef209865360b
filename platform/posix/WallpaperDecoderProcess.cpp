#include "platform/posix/WallpaperDecoderProcess.hpp"

#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/imagefile/ReducedPictureMessage.hpp"

extern char** environ;

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool haveActions = false;
  bool haveAttributes = false;
  ~SpawnSetup() {
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
  }
};

// The started child, killed and reaped when it goes out of scope unless it
// was reaped already: no path leaves a zombie or a running decoder behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it ended (options WNOHANG to only look).
  std::optional<int> reap(int options) {
    if (pid_ <= 0) return status_;
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, options);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return std::nullopt;
    // Reaped, or (never here) by someone else: a status that is no clean exit.
    status_ = reaped == pid_ ? status : -1;
    pid_ = 0;
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

bool writeAll(int fd, core::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

WallpaperDecoderProcess::WallpaperDecoderProcess(std::filesystem::path program)
    : WallpaperDecoderProcess(std::move(program), Limits{}) {}

WallpaperDecoderProcess::WallpaperDecoderProcess(std::filesystem::path program, Limits limits)
    : program_(std::move(program)), limits_(limits), stopFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WallpaperDecoderProcess::~WallpaperDecoderProcess() {
  if (stopFD_ >= 0) ::close(stopFD_);
}

std::filesystem::path WallpaperDecoderProcess::besideThisProgram() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path() / programName;
}

std::vector<std::string> WallpaperDecoderProcess::arguments() const {
  return {program_.string(), "--cpu-seconds", std::to_string(limits_.cpuSeconds), "--address-space",
          std::to_string(limits_.addressSpaceBytes)};
}

void WallpaperDecoderProcess::stop() {
  stopped_ = true;
  const std::uint64_t one = 1;
  if (stopFD_ < 0) return;
  [[maybe_unused]] const auto wrote = ::write(stopFD_, &one, sizeof one);
}

std::optional<WallpaperPicture> WallpaperDecoderProcess::decode(core::ByteView file) {
  if (stopped_ || stopFD_ < 0 || program_.empty() || file.empty()) return std::nullopt;
  const auto deadline = Clock::now() + limits_.deadline;

  // The bytes reach the child as a sealed-off file of its own on its
  // standard input: the host writes them once and never waits on a pipe.
  Descriptor input(::memfd_create("kestrune-wallpaper", MFD_CLOEXEC));
  if (input.get() < 0 || !writeAll(input.get(), file) || ::lseek(input.get(), 0, SEEK_SET) != 0)
    return std::nullopt;
  int pipeFDs[2];
  if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return std::nullopt;
  Descriptor replyRead(pipeFDs[0]);
  Descriptor replyWrite(pipeFDs[1]);

  pid_t pid = 0;
  {
    SpawnSetup setup;
    setup.haveActions = posix_spawn_file_actions_init(&setup.actions) == 0;
    setup.haveAttributes = setup.haveActions && posix_spawnattr_init(&setup.attributes) == 0;
    sigset_t mask;
    sigset_t defaults;
    sigemptyset(&mask);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    const bool ready =
        setup.haveAttributes &&
        posix_spawn_file_actions_adddup2(&setup.actions, input.get(), STDIN_FILENO) == 0 &&
        posix_spawn_file_actions_adddup2(&setup.actions, replyWrite.get(), STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        // Nothing of the host but the three standard streams reaches the decoder.
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1) == 0 &&
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawnattr_setsigmask(&setup.attributes, &mask) == 0 &&
        posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0;
    if (!ready) return std::nullopt;
    auto args = arguments();
    std::vector<char*> argv;
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program_.c_str(), &setup.actions, &setup.attributes, argv.data(), environ) != 0)
      return std::nullopt;
  }
  Child child(pid);
  input.reset();
  replyWrite.reset();
  Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() < 0) return std::nullopt;
  const int flags = ::fcntl(replyRead.get(), F_GETFL);
  if (flags < 0 || ::fcntl(replyRead.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;

  core::Bytes reply;
  bool replyEnded = false;
  bool childEnded = false;
  while (!replyEnded || !childEnded) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;  // killed and reaped by Child
    pollfd watched[3] = {{stopFD_, POLLIN, 0}, {exited.get(), POLLIN, 0}, {replyRead.get(), POLLIN, 0}};
    const nfds_t count = replyEnded ? 2 : 3;
    const int ready = ::poll(watched, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    if (watched[0].revents != 0 || stopped_) return std::nullopt;
    if (!replyEnded && watched[2].revents != 0) {
      std::uint8_t chunk[65536];
      for (;;) {
        const auto got = ::read(replyRead.get(), chunk, sizeof chunk);
        if (got > 0) {
          if (reply.size() + static_cast<std::size_t>(got) > ReducedPictureMessage::maximumBytes)
            return std::nullopt;  // more than any picture it may hand back
          reply.insert(reply.end(), chunk, chunk + got);
          continue;
        }
        if (got == 0) replyEnded = true;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        break;
      }
    }
    if (!childEnded && watched[1].revents != 0) {
      const auto status = child.reap(WNOHANG);
      if (!status) continue;
      if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
      childEnded = true;
    }
  }
  return ReducedPictureMessage::parse(reply);
}

}  // namespace kestrune
