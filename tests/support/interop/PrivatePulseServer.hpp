#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::test {

// The set-up of a PulseAudio server of a test's own, on a private socket in a
// throw-away folder: a null sink "speakers" as the default sink and a null
// source "microphone" as the default source. Preparing it points this process
// (and every tool it starts) at that server only; the caller starts the
// server with `command` and removes `folder` when done.
struct PrivatePulseServer {
  std::filesystem::path folder;
  std::filesystem::path socket;
  // pulseaudio's command line, to which the caller adds its logging options.
  std::vector<std::string> command;

  // `name` ends up in the folder's name.
  static PrivatePulseServer prepare(const std::string& name);
};

}  // namespace kestrune::test
