/*
 * Starts the program with the installer's path and polls it until it ends or the wait runs out. An
 * early end is judged by its exit code; a child that outlasts the wait counts as success and is
 * handed to a reaper, so that it does not stay behind as a zombie.
 */
#include "platform/xdg/XdgInstallerOpener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace kestrune {

XdgInstallerOpener::XdgInstallerOpener(std::filesystem::path program, std::chrono::milliseconds wait,
                                       core::ThreadStarter starter)
    : program_(std::move(program)), wait_(wait), starter_(std::move(starter)) {}

bool XdgInstallerOpener::open(const std::filesystem::path& installer) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The child gets an empty standard input instead of sharing this process's own.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string program = program_.string();
  const std::string argument = installer.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    // With WNOHANG the result is 0 while the child still runs. A child ended by a signal counts as
    // failure.
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process id is captured by value because a detached reaper outlives this call.
  const auto reap = [child] {
    int status = 0;
    waitpid(child, &status, 0);
  };
  // This runs on a worker, never the main thread: without a reaper thread it
  // may wait here rather than leave the child unreaped.
  if (auto reaper = starter_.start(reap)) {
    reaper->detach();
  } else {
    reap();
  }
  return true;
}

}  // namespace kestrune
