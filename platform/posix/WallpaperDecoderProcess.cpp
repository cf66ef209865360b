#include "platform/posix/WallpaperDecoderProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/imagefile/ReducedPictureMessage.hpp"
#include "platform/imagefile/WallpaperImageDecoder.hpp"
#include "platform/posix/WallpaperDecoderExit.hpp"

extern char** environ;

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = WallpaperDecodeResult::Outcome;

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

// A file's pages seen in place, unmapped when it goes out of scope.
class Mapping {
 public:
  explicit Mapping(int fd, std::size_t size)
      : size_(size), data_(size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED) {}
  ~Mapping() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool mapped() const { return data_ != MAP_FAILED; }
  core::ByteView bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  std::size_t size_;
  void* data_;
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
    : program_(std::move(program)),
      svgProgram_(program_.empty() ? std::filesystem::path() : program_.parent_path() / svgProgramName),
      limits_(limits),
      stopFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stopError_(stopFD_ < 0 ? errno : 0) {}

WallpaperDecoderProcess::~WallpaperDecoderProcess() {
  if (stopFD_ >= 0) ::close(stopFD_);
}

std::filesystem::path WallpaperDecoderProcess::besideThisProgram() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path() / programName;
}

std::vector<std::string> WallpaperDecoderProcess::arguments(core::ByteView file) const {
  const auto& program = WallpaperImageDecoder::looksLikeSvg(file) ? svgProgram_ : program_;
  return {program.string(), "--cpu-seconds", std::to_string(limits_.cpuSeconds), "--address-space",
          std::to_string(limits_.addressSpaceBytes)};
}

void WallpaperDecoderProcess::stop() {
  stopped_ = true;
  const std::uint64_t one = 1;
  if (stopFD_ < 0) return;
  [[maybe_unused]] const auto wrote = ::write(stopFD_, &one, sizeof one);
}

WallpaperDecodeResult WallpaperDecoderProcess::notStarted(const std::string& program, int error) {
  return cannotRun(program, std::strerror(error));
}

WallpaperDecodeResult WallpaperDecoderProcess::cannotRun(const std::string& program, const std::string& why) {
  // Once for the host's run: a flood of logins would otherwise repeat it for
  // each, and one line already tells the owner what to mend.
  if (!startFailureReported_.exchange(true))
    std::fprintf(stderr,
                 "KestruneHost: the wallpaper decoder %s cannot be started (%s); the desktop picture "
                 "shows the placeholder and is tried again at a later login\n",
                 program.c_str(), why.c_str());
  return WallpaperDecodeResult::failed(Outcome::notStarted);
}

WallpaperDecodeResult WallpaperDecoderProcess::decode(core::ByteView file) {
  if (stopped_) return WallpaperDecodeResult::failed(Outcome::stopped);
  if (file.empty()) return WallpaperDecodeResult::failed(Outcome::refused);
  auto args = arguments(file);
  const auto& program = args.front();
  if (program_.empty()) return notStarted(program, ENOENT);
  if (stopFD_ < 0) return notStarted(program, stopError_);
  const auto deadline = Clock::now() + limits_.deadline;

  // The bytes reach the child as a file of its own on its standard input,
  // and its reply comes back in another on its standard output: the host
  // writes and reads each once, and waits for nothing but the child's end
  // (a pipe would cost a wake-up of both for every 64 KiB, which on a busy
  // machine adds up to hundreds of milliseconds for one picture).
  Descriptor input(::memfd_create("kestrune-wallpaper", MFD_CLOEXEC));
  if (input.get() < 0 || !writeAll(input.get(), file) || ::lseek(input.get(), 0, SEEK_SET) != 0)
    return notStarted(program, errno);
  // The host reads the reply in place: sealed against shrinking, it cannot
  // be cut short under the host's reading (a fault there would end the host)
  // even by a process the decoder left behind.
  Descriptor output(::memfd_create("kestrune-wallpaper-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (output.get() < 0 || ::fcntl(output.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return notStarted(program, errno);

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
        posix_spawn_file_actions_adddup2(&setup.actions, output.get(), STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        // Nothing of the host but the three standard streams reaches the decoder.
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1) == 0 &&
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawnattr_setsigmask(&setup.attributes, &mask) == 0 &&
        posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0;
    if (!ready) return notStarted(program, ENOMEM);
    std::vector<char*> argv;
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // A missing program or too many processes come back from here (glibc
    // reports a failed exec too).
    if (const int error =
            posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
      return notStarted(program, error);
  }
  Child child(pid);
  input.reset();
  Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() < 0) return notStarted(program, errno);

  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Killed and reaped by Child. Its CPU limit had not ended it yet, so the
    // machine gave it too little time: no verdict on the file.
    if (left <= 0) return WallpaperDecodeResult::failed(Outcome::timedOut);
    pollfd watched[2] = {{stopFD_, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return WallpaperDecodeResult::failed(Outcome::notStarted);
    if (ready <= 0) continue;
    if (watched[0].revents != 0 || stopped_) return WallpaperDecodeResult::failed(Outcome::stopped);
    if (watched[1].revents == 0) continue;
    const auto status = child.reap(WNOHANG);
    if (!status) continue;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == WallpaperDecoderExit::decoded) break;
    // Its own end before the deadline: a refusal, a crash, or the kernel's
    // signal at its CPU limit (SIGXCPU, then SIGKILL at the hard one). Any
    // other status says the program could not do its job (a library missing
    // from a broken install, its limits, its reply), nothing of the file.
    if (WIFEXITED(*status) && !WallpaperDecoderExit::judgesTheFile(WEXITSTATUS(*status)))
      return cannotRun(program, WallpaperDecoderExit::whyNot(WEXITSTATUS(*status)));
    return WallpaperDecodeResult::failed(Outcome::refused);
  }

  // The reply is taken only whole and within the bound (the child cannot
  // write past it either: its file size is limited). It is read where the
  // child left it: a copy would cost the host megabytes of fresh memory on
  // every picture.
  struct stat info {};
  if (::fstat(output.get(), &info) != 0 || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > ReducedPictureMessage::maximumBytes)
    return WallpaperDecodeResult::failed(Outcome::refused);
  const Mapping reply(output.get(), static_cast<std::size_t>(info.st_size));
  if (!reply.mapped()) return WallpaperDecodeResult::failed(Outcome::notStarted);
  auto picture = ReducedPictureMessage::parse(reply.bytes());
  if (!picture) return WallpaperDecodeResult::failed(Outcome::refused);
  return WallpaperDecodeResult::of(std::move(*picture));
}

}  // namespace kestrune
