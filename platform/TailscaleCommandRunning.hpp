#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

// The two things the host asks of the Tailscale command-line tool.
enum class TailscaleCommand { status, up };

// What follows the executable's path on the command line.
std::vector<std::string> tailscaleArguments(TailscaleCommand command);
// How long the command may run, in seconds.
double tailscaleTimeout(TailscaleCommand command);

// Why a run produced no output; the first one recorded wins.
enum class TailscaleCommandFailure { launch, timeout, cancelled, oversized, read, busy };

struct TailscaleCommandResult {
  enum class Kind { failed, output, missingApp };

  static constexpr std::size_t maximumOutputBytes = 1'048'576;

  Kind kind = Kind::failed;
  TailscaleCommandFailure failure = TailscaleCommandFailure::launch;
  // Every byte the child wrote to its standard output (output only).
  std::string output;
  // The exit code 0…255, or 128 + n when signal n ended the child (output only).
  std::int32_t exitStatus = 0;

  static TailscaleCommandResult failed(TailscaleCommandFailure why) { return {Kind::failed, why, {}, 0}; }
  static TailscaleCommandResult ofOutput(std::string bytes, std::int32_t status) {
    return {Kind::output, TailscaleCommandFailure::launch, std::move(bytes), status};
  }
  static TailscaleCommandResult missing() {
    return {Kind::missingApp, TailscaleCommandFailure::launch, {}, 0};
  }

  bool operator==(const TailscaleCommandResult&) const = default;
};

// Carries a caller's cancellation to the thread that watches the child. It only
// ever turns true.
class TailscaleCancellationSignal {
 public:
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
};

// Runs the Tailscale tool, one command at a time.
class TailscaleCommandRunning {
 public:
  using Completion = std::function<void(TailscaleCommandResult)>;

  virtual ~TailscaleCommandRunning() = default;

  // Never blocks. The completion runs exactly once, on any thread, and only
  // after the child (if one was started) has been reaped. A second command
  // while one runs completes with failed(busy) at once.
  virtual void run(TailscaleCommand command, std::shared_ptr<TailscaleCancellationSignal> cancellation,
                   Completion completion) = 0;
  // Whether a tool that passes the installation checks is present.
  virtual bool isInstalled() const = 0;
};

}  // namespace kestrune
