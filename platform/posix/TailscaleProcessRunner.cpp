/*
 * Runs one command at a time on a worker thread and hands its outcome to a completion. run() parks
 * a job in a single slot under the mutex, work() takes it out, and execute() picks a checked
 * program, spawns it with its output on a pipe and ticks an Invocation until there is a result. A
 * request made while another is in progress, or during shutdown, is refused at once on the
 * caller's thread. The job's own signal and the destructor's are looked at together, before the
 * launch and on each tick.
 */
#include "platform/posix/TailscaleProcessRunner.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto tickInterval = std::chrono::milliseconds(10);
constexpr auto killGrace = std::chrono::milliseconds(200);
constexpr std::size_t readChunk = 16'384;
// Full reads of 16,384 bytes add up to 1,064,960 here, just over 1 MiB, so one drain can take in
// the largest permitted output and still notice an excess.
constexpr int readsPerDrain = 65;

bool isInside(const std::filesystem::path& file, const std::filesystem::path& directory) {
  const auto fileText = file.string();
  auto prefix = directory.string();
  if (prefix.empty()) return false;
  // The closing slash makes the match end at a folder name: /usr/bin/ does not match
  // /usr/bin2/tailscale. The comparison is plain text, so both paths must be resolved beforehand.
  if (prefix.back() != '/') prefix += '/';
  return fileText.size() > prefix.size() && fileText.compare(0, prefix.size(), prefix) == 0;
}

// The checks a file must pass before it is run; the resolved path, or none.
std::optional<std::filesystem::path> checked(const std::filesystem::path& candidate,
                                             const TailscaleProcessRunner::Installation& installation) {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(candidate, error);
  if (error) return std::nullopt;
  bool inside = false;
  for (const auto& directory : installation.trustedDirectories) {
    const auto standard = directory.lexically_normal();
    // A trusted directory reached through a link could be pointed elsewhere.
    const auto real = std::filesystem::canonical(standard, error);
    // A directory that is missing or is a link is skipped, not fatal. Entries need to be written
    // without a trailing slash, which lexically_normal keeps and canonical drops.
    if (error || real != standard) continue;
    if (isInside(resolved, real)) inside = true;
  }
  if (!inside) return std::nullopt;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if ((info.st_mode & 0111) == 0 || ::access(resolved.c_str(), X_OK) != 0) return std::nullopt;
  if (installation.requireRootOwner && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))
    return std::nullopt;
  return resolved;
}

std::int32_t exitCode(int status) {
  // The low seven bits hold the signal that ended the child, the next byte its exit code: a death
  // by SIGKILL (9) gives 137, a status of 0x0300 gives 3.
  if ((status & 0x7F) != 0) return 128 + (status & 0x7F);
  return (status >> 8) & 0xFF;
}

// One started child: its pipe, its output so far and the first failure.
class Invocation {
 public:
  Invocation(pid_t pid, int readFD, double timeoutSeconds)
      : pid_(pid),
        readFD_(readFD),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeoutSeconds))) {}
  // Only the pipe is released here. The child is reaped in tick(), so the owner has to keep
  // ticking until a result comes.
  ~Invocation() {
    if (readFD_ >= 0) ::close(readFD_);
  }
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  // One poll; a result once the child has been reaped.
  std::optional<TailscaleCommandResult> tick(bool cancelled) {
    const auto now = Clock::now();
    // Cancellation is looked at before the deadline, so it is the reported failure when both are
    // due in one tick.
    if (cancelled) requestStop(TailscaleCommandFailure::cancelled, now);
    if (now >= deadline_) requestStop(TailscaleCommandFailure::timeout, now);
    // Reading on every tick keeps the child from blocking on a full pipe; after a failure the
    // output no longer matters.
    if (!failure_) drain(now);
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid_) {
      // Cleared before the last drain, because a failure found there calls requestStop(), which
      // must not signal a process number the system may have given away again.
      pid_ = 0;
      // The child may have written between the drain above and its exit, and those bytes are still
      // in the pipe. They can still make the output oversized.
      if (!failure_) drain(now);
      if (!failure_) return TailscaleCommandResult::ofOutput(std::move(data_), exitCode(status));
      return TailscaleCommandResult::failed(*failure_);
    }
    if (reaped == 0) {
      if (killAt_ && now >= *killAt_) {
        ::kill(pid_, SIGKILL);
        // SIGKILL is sent once; a later tick reaps the child.
        killAt_.reset();
      }
      return std::nullopt;
    }
    // waitpid failed, as it does with ECHILD when this process ignores SIGCHLD, so there is no
    // exit status to report.
    pid_ = 0;
    return TailscaleCommandResult::failed(TailscaleCommandFailure::read);
  }

 private:
  void drain(Clock::time_point now) {
    char buffer[readChunk];
    for (int i = 0; i < readsPerDrain; ++i) {
      const auto n = ::read(readFD_, buffer, sizeof buffer);
      if (n > 0) {
        // Tested before appending, so data_ never grows past the maximum; output of exactly that
        // size is accepted.
        if (data_.size() + static_cast<std::size_t>(n) > TailscaleCommandResult::maximumOutputBytes) {
          requestStop(TailscaleCommandFailure::oversized, now);
          return;
        }
        data_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // End of output. It can only be seen once this process has closed its own write end, which
        // execute() does right after the spawn.
        return;
      } else if (errno == EINTR) {
        continue;
      } else {
        // EAGAIN means the pipe is empty for now, and the next tick reads on.
        if (errno != EAGAIN && errno != EWOULDBLOCK) requestStop(TailscaleCommandFailure::read, now);
        return;
      }
    }
  }

  void requestStop(TailscaleCommandFailure failure, Clock::time_point now) {
    // The first failure stands: a time-out during the grace period after a cancellation neither
    // changes the reason nor postpones SIGKILL.
    if (failure_) return;
    failure_ = failure;
    data_.clear();
    data_.shrink_to_fit();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      killAt_ = now + killGrace;
    }
  }

  pid_t pid_;
  int readFD_;
  Clock::time_point deadline_;
  std::optional<Clock::time_point> killAt_;
  std::optional<TailscaleCommandFailure> failure_;
  std::string data_;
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

}  // namespace

TailscaleProcessRunner::Installation TailscaleProcessRunner::systemInstallation() {
  Installation installation;
  installation.candidates.emplace_back("/usr/bin/tailscale");
  if (const char* path = std::getenv("PATH")) {
    std::string entries(path);
    std::size_t start = 0;
    while (start <= entries.size()) {
      const auto end = entries.find(':', start);
      const auto entry = entries.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Relative and empty entries, which would depend on the current directory, are left out:
      // "/a::bin:/b" adds /a/tailscale and /b/tailscale.
      if (!entry.empty() && entry.front() == '/') installation.candidates.emplace_back(entry + "/tailscale");
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  installation.trustedDirectories = {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
  return installation;
}

// worker_ is declared last, so the mutex, the flags and the shutdown signal exist before work()
// uses them.
TailscaleProcessRunner::TailscaleProcessRunner(Installation installation)
    : installation_(std::move(installation)), worker_([this] { work(); }) {}

TailscaleProcessRunner::~TailscaleProcessRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Ends a running command early. A job still parked is not dropped: work() takes it and its
  // completion still runs before the join returns. A completion called on the worker must
  // therefore not destroy the runner, as the thread would join itself.
  shutdown_->cancel();
  wake_.notify_all();
  worker_.join();
}

std::optional<std::filesystem::path> TailscaleProcessRunner::checkedExecutable() const {
  for (const auto& candidate : installation_.candidates)
    if (auto resolved = checked(candidate, installation_)) return resolved;
  return std::nullopt;
}

void TailscaleProcessRunner::run(TailscaleCommand command,
                                 std::shared_ptr<TailscaleCancellationSignal> cancellation,
                                 Completion completion) {
  auto refusal = TailscaleCommandFailure::busy;
  {
    std::lock_guard lock(mutex_);
    if (!busy_ && !stopping_) {
      // busy_ lasts from here until the result is ready, whereas pending_ empties as soon as the
      // worker takes the job.
      busy_ = true;
      pending_ = Job{command, std::move(cancellation), std::move(completion)};
      wake_.notify_all();
      return;
    }
    if (stopping_) refusal = TailscaleCommandFailure::cancelled;
  }
  // Called with the mutex released, so the completion may call run() again without deadlock.
  completion(TailscaleCommandResult::failed(refusal));
}

void TailscaleProcessRunner::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
      // Shutdown ends the loop only when no job is parked.
      if (!pending_) return;
      job = std::move(*pending_);
      pending_.reset();
    }
    auto result = execute(job);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the completion is called, so that the completion can itself start the next
      // command.
      busy_ = false;
    }
    job.completion(std::move(result));
  }
}

TailscaleCommandResult TailscaleProcessRunner::execute(const Job& job) {
  const auto cancelled = [&] {
    return shutdown_->isCancelled() || (job.cancellation && job.cancellation->isCancelled());
  };
  if (cancelled()) return TailscaleCommandResult::failed(TailscaleCommandFailure::cancelled);
  // Checked anew for each command, since the tool may have been installed, replaced or removed
  // since the last one.
  const auto executable = checkedExecutable();
  if (!executable) return TailscaleCommandResult::missing();

  int fds[2];
  if (::pipe(fds) != 0) return TailscaleCommandResult::failed(TailscaleCommandFailure::launch);
  const int readFD = fds[0];
  const int writeFD = fds[1];
  const auto closeBoth = [&] {
    ::close(readFD);
    ::close(writeFD);
  };
  if (::fcntl(readFD, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(writeFD, F_SETFD, FD_CLOEXEC) != 0) {
    closeBoth();
    return TailscaleCommandResult::failed(TailscaleCommandFailure::read);
  }
  // Only the read end is made non-blocking, so that tick() gets on to the deadline and the child;
  // the tool's own writes still block as usual.
  const int flags = ::fcntl(readFD, F_GETFL);
  if (flags < 0 || ::fcntl(readFD, F_SETFL, flags | O_NONBLOCK) != 0) {
    closeBoth();
    return TailscaleCommandResult::failed(TailscaleCommandFailure::read);
  }

  pid_t pid = 0;
  int spawnError = 0;
  {
    SpawnSetup setup;
    setup.haveActions = posix_spawn_file_actions_init(&setup.actions) == 0;
    setup.haveAttributes = setup.haveActions && posix_spawnattr_init(&setup.attributes) == 0;
    // A child inherits blocked and ignored signals. An empty mask and default actions let the
    // SIGTERM from requestStop() reach the tool even where this process blocks or ignores it.
    sigset_t mask;
    sigset_t defaults;
    sigemptyset(&mask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    // The actions run in the order added: the pipe has to be copied to standard output before the
    // closing step removes the original descriptor.
    bool ready =
        setup.haveAttributes &&
        posix_spawn_file_actions_adddup2(&setup.actions, writeFD, STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        // Nothing of this process but the three standard streams reaches the tool.
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1) == 0 &&
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawnattr_setsigmask(&setup.attributes, &mask) == 0 &&
        posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0;
    if (ready) {
      std::vector<std::string> arguments{executable->string()};
      for (auto& argument : tailscaleArguments(job.command)) arguments.push_back(std::move(argument));
      // The pointers are taken only after the list is complete, as a growing vector would move its
      // strings and leave them dangling.
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      spawnError =
          posix_spawn(&pid, executable->c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    } else {
      spawnError = -1;
    }
  }
  ::close(writeFD);
  if (spawnError != 0) {
    ::close(readFD);
    return TailscaleCommandResult::failed(TailscaleCommandFailure::launch);
  }

  // From here the invocation owns readFD and closes it. Its time-out starts now, after the spawn.
  Invocation invocation(pid, readFD, tailscaleTimeout(job.command));
  for (;;) {
    if (auto result = invocation.tick(cancelled())) return std::move(*result);
    std::this_thread::sleep_for(tickInterval);
  }
}

}  // namespace kestrune
