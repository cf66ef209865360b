/*
 * Runs TailscaleProcessRunner on small shell scripts put in place of the tool, so real child
 * processes, signals and time limits are exercised. FakeInstall builds the directory and describes
 * it to the runner, write() swaps the script, and runNow() turns the callback into a blocking
 * call. The tests mostly compare whole results: output with an exit status, a named failure, or
 * missing. A script has to be written before the run that should use it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/TailscaleProcessRunner.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Kind = TailscaleCommandResult::Kind;

// A directory standing in for the system's program directory, holding a
// `tailscale` script the test writes.
struct FakeInstall {
  // Members are initialised in the order they are declared, and bin and tool are each built from
  // the one above, so the order must stay.
  fs::path root = fs::temp_directory_path() / ("tailscale-runner-" + std::to_string(::getpid()));
  fs::path bin = root / "bin";
  fs::path tool = bin / "tailscale";

  FakeInstall() {
    // The path depends only on the process number, so an earlier test or a crashed run may have
    // left files here.
    fs::remove_all(root);
    fs::create_directories(bin);
  }
  ~FakeInstall() { fs::remove_all(root); }

  void write(const std::string& body, fs::perms mode = fs::perms::owner_all) const {
    // Removing first matters when the tool is a symlink: opening it for writing would follow the
    // link and overwrite the script it points to.
    fs::remove(tool);
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(tool, mode);
  }
  TailscaleProcessRunner::Installation installation() const {
    // Tests run as root, so the scripts belong to root like an installed tool.
    return {{tool}, {bin}, ::geteuid() == 0};
  }
};

// Blocks until the callback delivers, on whichever thread that happens. The promise lives on this
// stack frame and is captured by reference; waiting on the future keeps it alive until then.
// Without a cancellation argument the run gets a fresh signal that nobody cancels.
TailscaleCommandResult runNow(TailscaleProcessRunner& runner,
                              TailscaleCommand command = TailscaleCommand::status,
                              std::shared_ptr<TailscaleCancellationSignal> cancellation = nullptr) {
  std::promise<TailscaleCommandResult> promise;
  runner.run(command, cancellation ? cancellation : std::make_shared<TailscaleCancellationSignal>(),
             [&](TailscaleCommandResult result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

TEST(TailscaleProcessRunner, HandsBackOutputAndExitStatus) {
  FakeInstall install;
  TailscaleProcessRunner runner(install.installation());
  struct Case {
    const char* script;
    TailscaleCommand command;
    TailscaleCommandResult expected;
  };
  // Echoing the arguments shows what each command passes. Text on standard error is left out, and
  // a non-zero exit still counts as output. Death by a signal is reported as 128 plus its number,
  // so signal 9 gives 137, and what was printed before it is kept.
  const std::vector<Case> cases = {
      {"echo \"$@\"", TailscaleCommand::status,
       TailscaleCommandResult::ofOutput("status --json --peers=false\n", 0)},
      {"echo \"$@\"", TailscaleCommand::up, TailscaleCommandResult::ofOutput("up\n", 0)},
      {"printf '{}'; echo oops >&2; exit 1", TailscaleCommand::status,
       TailscaleCommandResult::ofOutput("{}", 1)},
      {"printf partial; kill -9 $$", TailscaleCommand::status,
       TailscaleCommandResult::ofOutput("partial", 137)},
      // Standard input is at its end: the tool cannot wait for a person.
      {"cat; echo done", TailscaleCommand::status, TailscaleCommandResult::ofOutput("done\n", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    install.write(c.script);
    EXPECT_EQ(runNow(runner, c.command), c.expected);
  }
}

TEST(TailscaleProcessRunner, OutputIsCappedAtOneMebibyte) {
  FakeInstall install;
  TailscaleProcessRunner runner(install.installation());
  install.write("head -c 1048576 /dev/zero");
  const auto whole = runNow(runner);
  EXPECT_EQ(whole.kind, Kind::output);
  EXPECT_EQ(whole.output.size(), 1'048'576u);
  // One byte over the cap. The sleep outlasts the three seconds a status may take, so a runner
  // that waited for the exit would report a timeout instead of oversized.
  install.write("head -c 1048577 /dev/zero; sleep 5");
  EXPECT_EQ(runNow(runner), TailscaleCommandResult::failed(TailscaleCommandFailure::oversized));
}

TEST(TailscaleProcessRunner, AChildThatIgnoresTermIsKilledAndReaped) {
  FakeInstall install;
  TailscaleProcessRunner runner(install.installation());
  const auto marker = install.root / "child.pid";
  // The script writes its process number only after the trap is set, so a filled marker means TERM
  // is already being ignored.
  install.write("trap '' TERM; echo $$ > " + marker.string() + "; while :; do sleep 0.05; done");
  auto cancellation = std::make_shared<TailscaleCancellationSignal>();
  std::promise<TailscaleCommandResult> promise;
  runner.run(TailscaleCommand::up, cancellation,
             [&](TailscaleCommandResult r) { promise.set_value(std::move(r)); });
  // The shell creates the marker empty before echo fills it, so existence alone is not enough.
  while (!fs::exists(marker) || fs::file_size(marker) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto asked = std::chrono::steady_clock::now();
  cancellation->cancel();
  const auto result = promise.get_future().get();
  EXPECT_EQ(result, TailscaleCommandResult::failed(TailscaleCommandFailure::cancelled));
  // The child is given time to end by itself before it is killed; a quicker result would mean that
  // grace was skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
  pid_t pid = 0;
  std::ifstream(marker) >> pid;
  // Signal 0 delivers nothing and only asks whether the process exists. A dead child nobody has
  // waited for still counts as existing, so the call failing shows it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone, not a zombie";
}

TEST(TailscaleProcessRunner, AStatusThatHangsTimesOutAfterThreeSeconds) {
  FakeInstall install;
  TailscaleProcessRunner runner(install.installation());
  install.write("sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runNow(runner), TailscaleCommandResult::failed(TailscaleCommandFailure::timeout));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound catches a status cut off early. The upper one leaves room for a slow machine
  // yet stays far below the script's 30 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST(TailscaleProcessRunner, OneCommandAtATimeAndNoChildForACancelledCaller) {
  FakeInstall install;
  TailscaleProcessRunner runner(install.installation());
  const auto ran = install.root / "ran";
  install.write("touch " + ran.string() + "; sleep 0.3; echo first");
  std::promise<TailscaleCommandResult> first;
  runner.run(TailscaleCommand::status, std::make_shared<TailscaleCancellationSignal>(),
             [&](TailscaleCommandResult r) { first.set_value(std::move(r)); });
  // The first script is still in its 0.3 second sleep, so the second request is turned away rather
  // than queued, and the first still finishes normally.
  EXPECT_EQ(runNow(runner), TailscaleCommandResult::failed(TailscaleCommandFailure::busy));
  EXPECT_EQ(first.get_future().get(), TailscaleCommandResult::ofOutput("first\n", 0));

  // Clears the first run's marker, so that finding one later could only mean the cancelled command
  // had started a child.
  fs::remove(ran);
  auto cancelled = std::make_shared<TailscaleCancellationSignal>();
  cancelled->cancel();
  EXPECT_EQ(runNow(runner, TailscaleCommand::status, cancelled),
            TailscaleCommandResult::failed(TailscaleCommandFailure::cancelled));
  EXPECT_FALSE(fs::exists(ran));
}

TEST(TailscaleProcessRunner, OnlyAToolThatPassesTheChecksIsRun) {
  FakeInstall install;
  const auto outside = install.root / "elsewhere";
  fs::create_directories(outside);
  // This script is executable and would run, so its place outside the listed directory is what
  // rules it out.
  std::ofstream(outside / "tailscale") << "#!/bin/sh\necho hijacked\n";
  fs::permissions(outside / "tailscale", fs::perms::owner_all);
  const auto linkedBin = install.root / "linked-bin";
  fs::create_directory_symlink(install.bin, linkedBin);

  struct Case {
    const char* name;
    std::function<TailscaleProcessRunner::Installation()> setUp;
  };
  // The cases share one install and change it in turn. Each setUp runs when the loop reaches it,
  // not when the table is built, so their order matters.
  const std::vector<Case> cases = {
      {"absent",
       [&] {
         fs::remove(install.tool);
         return install.installation();
       }},
      {"link out of the trusted directory",
       [&] {
         fs::remove(install.tool);
         fs::create_symlink(outside / "tailscale", install.tool);
         return install.installation();
       }},
      {"not executable",
       [&] {
         install.write("echo hi", fs::perms::owner_read | fs::perms::owner_write);
         return install.installation();
       }},
      {"a directory",
       [&] {
         fs::remove(install.tool);
         fs::create_directory(install.tool);
         return install.installation();
       }},
      {"trusted directory reached through a link",
       [&] {
         fs::remove_all(install.tool);
         install.write("echo hi");
         auto installation = install.installation();
         // Both paths go through the link and agree with each other, so only the link itself can
         // be the reason for refusal.
         installation.candidates = {linkedBin / "tailscale"};
         installation.trustedDirectories = {linkedBin};
         return installation;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TailscaleProcessRunner runner(c.setUp());
    EXPECT_FALSE(runner.isInstalled());
    EXPECT_EQ(runNow(runner), TailscaleCommandResult::missing());
  }
  // The mode here is 0770 instead of the usual 0700. It is tried only as root, when installation()
  // sets its last field to true.
  if (::geteuid() == 0) {
    fs::remove_all(install.tool);
    install.write("echo hi", fs::perms::owner_all | fs::perms::group_write | fs::perms::group_read |
                                 fs::perms::group_exec);
    TailscaleProcessRunner runner(install.installation());
    EXPECT_EQ(runNow(runner), TailscaleCommandResult::missing()) << "group-writable";
  }
}

TEST(TailscaleProcessRunner, TheToolSeesNoDescriptorOfThisProcess) {
  FakeInstall install;
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which the tool has open anyway, so the test needs a
  // higher one.
  ASSERT_GE(leaked, 3);
  // An inherited descriptor keeps its number, and /proc/self means whichever process looks it up,
  // so the script inspects its own side.
  install.write("if [ -e /proc/self/fd/" + std::to_string(leaked) +
                " ]; then echo open; else echo closed; fi");
  TailscaleProcessRunner runner(install.installation());
  EXPECT_EQ(runNow(runner), TailscaleCommandResult::ofOutput("closed\n", 0));
  ::close(leaked);
}

}  // namespace
}  // namespace kestrune
