#pragma once

#include <glib.h>

namespace kestrune {

// Ends `loop`, which runs (or is about to run) on `context` in another
// thread. An idle source rather than a bare quit: it also ends a loop that
// has not started running yet.
void quitLoop(GMainContext* context, GMainLoop* loop);

}  // namespace kestrune
