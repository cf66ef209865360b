#pragma once

#include <memory>

#include <QRect>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

// The tray host of the GUI tests: trayer, as a strip at the top left of the
// screen, the size of `panel`.
bool trayHostInstalled();
std::unique_ptr<ChildProcess> startTrayHost(const QRect& panel);

}  // namespace kestrune::test
