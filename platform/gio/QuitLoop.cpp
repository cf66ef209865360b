/*
 * Queues a one-shot idle source that quits the loop from its own context; no reference is taken,
 * so the loop must outlive it.
 */
#include "platform/gio/QuitLoop.hpp"

namespace kestrune {

void quitLoop(GMainContext* context, GMainLoop* loop) {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(quit, context);
  g_source_unref(quit);
}

}  // namespace kestrune
