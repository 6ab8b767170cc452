/*
 * Waits by iterating GLib's default main context on the calling thread, so that its callbacks run
 * inside the wait, and queues functions onto that same context.
 */
#include "loop.h"

namespace streamtest {

bool runUntil(const std::function<bool()>& done, int timeoutMs) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(timeoutMs),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  // An expired timer has removed itself. A pending one must go before `expired` leaves scope,
  // since its callback writes there.
  if (!expired) g_source_remove(timer);
  return done();
}

void runFor(int ms) {
  runUntil([] { return false; }, ms);
}

void postToMain(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace streamtest
