#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/TailscaleCommandRunning.hpp"

namespace kestrune {

// Runs the `tailscale` command of the installed Linux package as a child
// process, on a thread of its own that polls the child every 10 ms: output is
// read without blocking and capped at 1 MiB, the child is stopped with SIGTERM
// and, 0.2 s later, SIGKILL on a time-out, an oversized output or a
// cancellation, and the result is handed over only after the child is reaped.
class TailscaleProcessRunner final : public TailscaleCommandRunning {
 public:
  // Where the tool may be and what makes it trustworthy. Only a file that,
  // with its links resolved, lies inside one of the trusted directories, is a
  // regular executable, and (when asked) belongs to root and is writable by
  // nobody else is ever run: PATH is the user's to change, the tool is not.
  struct Installation {
    std::vector<std::filesystem::path> candidates;
    std::vector<std::filesystem::path> trustedDirectories;
    bool requireRootOwner = true;
  };

  // /usr/bin/tailscale first, then `tailscale` in each PATH entry; the system's
  // program directories are the trusted ones.
  static Installation systemInstallation();

  explicit TailscaleProcessRunner(Installation installation = systemInstallation());
  // Stops a running child and waits until it is reaped.
  ~TailscaleProcessRunner() override;
  TailscaleProcessRunner(const TailscaleProcessRunner&) = delete;
  TailscaleProcessRunner& operator=(const TailscaleProcessRunner&) = delete;

  void run(TailscaleCommand command, std::shared_ptr<TailscaleCancellationSignal> cancellation,
           Completion completion) override;
  bool isInstalled() const override { return checkedExecutable().has_value(); }

  // The first candidate that passes every check, resolved.
  std::optional<std::filesystem::path> checkedExecutable() const;

 private:
  struct Job {
    TailscaleCommand command;
    std::shared_ptr<TailscaleCancellationSignal> cancellation;
    Completion completion;
  };

  void work();
  TailscaleCommandResult execute(const Job& job);

  const Installation installation_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<Job> pending_;
  // Set by the destructor: a running child is stopped as if cancelled.
  std::shared_ptr<TailscaleCancellationSignal> shutdown_ = std::make_shared<TailscaleCancellationSignal>();
  std::thread worker_;
};

}  // namespace kestrune
