/*
 * Writes a PulseAudio start script into a new temporary folder, points this process's environment
 * at the socket named in it, and returns the command line that runs it. No server is started here,
 * so the socket path does not exist until the caller runs the command. The environment change
 * affects the whole process and is not undone, so a later call replaces the earlier server as the
 * target.
 */
#include "tests/support/interop/PrivatePulseServer.hpp"

#include <stdlib.h>

#include <fstream>

namespace kestrune::test {

namespace fs = std::filesystem;

PrivatePulseServer PrivatePulseServer::prepare(const std::string& name) {
  PrivatePulseServer server;
  std::string pattern = (fs::temp_directory_path() / ("kestrune-" + name + "-XXXXXX")).string();
  server.folder = ::mkdtemp(pattern.data());
  fs::create_directories(server.folder / "runtime");
  server.socket = server.folder / "native";
  std::ofstream(server.folder / "server.pa")
      << "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << server.socket.string() << "\n"
      << "set-default-sink speakers\n"
      // A desktop has a microphone as its default source; without one the
      // server makes a monitor the default source and moves every recording
      // along when the default sink changes.
      << "load-module module-null-source source_name=microphone\n"
      << "set-default-source microphone\n";
  ::setenv("HOME", server.folder.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (server.folder / "runtime").c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (server.folder / "runtime").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (server.folder / "state").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + server.socket.string()).c_str(), 1);
  ::setenv("XDG_STATE_HOME", (server.folder / "xdg-state").c_str(), 1);
  // With -n the system's default script is not loaded, so server.pa alone decides the modules. The
  // server stays in the foreground, and the idle time of -1 keeps it from exiting while no client
  // is connected.
  server.command = {"pulseaudio",
                    "-n",
                    "-F",
                    (server.folder / "server.pa").string(),
                    "--daemonize=no",
                    "--exit-idle-time=-1",
                    "--use-pid-file=no"};
  return server;
}

}  // namespace kestrune::test
