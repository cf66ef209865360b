/*
 * Finds and starts trayer, the external program that gives the GUI tests a system tray. A test
 * asks whether it is installed, then starts it and keeps the returned process for as long as it
 * needs the tray.
 */
#include "tests/gui/TrayHost.hpp"

#include <chrono>
#include <string>

namespace kestrune::test {

bool trayHostInstalled() {
  using namespace std::chrono_literals;
  // The shell's lookup exits with 0 only if it finds the program; nothing is started.
  return ChildProcess::run({"sh", "-c", "command -v trayer"}, 5s) == 0;
}

// Only the size of the panel is used: 240 by 32 becomes "--width 240 --height 32", while the place
// is fixed by the edge and align options. The caller owns the process and has to check started()
// itself.
std::unique_ptr<ChildProcess> startTrayHost(const QRect& panel) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{"trayer",
                                                                 "--edge",
                                                                 "top",
                                                                 "--align",
                                                                 "left",
                                                                 "--widthtype",
                                                                 "pixel",
                                                                 "--width",
                                                                 std::to_string(panel.width()),
                                                                 "--heighttype",
                                                                 "pixel",
                                                                 "--height",
                                                                 std::to_string(panel.height()),
                                                                 "--transparent",
                                                                 "false",
                                                                 "--tint",
                                                                 "0x202020",
                                                                 "--SetDockType",
                                                                 "false",
                                                                 "--SetPartialStrut",
                                                                 "false"});
}

}  // namespace kestrune::test
