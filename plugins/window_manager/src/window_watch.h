#pragma once
// Waits on a window for one answer of the window system: the first event of
// a kind after which a condition holds, the window's end, or a time-out,
// whichever comes first. Frees itself afterwards.

#include <gtk/gtk.h>

#include <functional>

namespace window_manager {

class WindowWatch {
 public:
  enum class End { matched, timedOut, destroyed };

  // signal: an event signal of the window ("configure-event",
  // "window-state-event"). matched runs after each such event; done runs
  // exactly once, on the main loop.
  static void start(GtkWindow* window, const char* signal, unsigned timeoutMs, std::function<bool()> matched,
                    std::function<void(End)> done) {
    auto* w = new WindowWatch(window, std::move(matched), std::move(done));
    // Connected in front of the class handler, which may stop the emission;
    // GDK has updated the window's size and state before either runs.
    w->_eventHandler = g_signal_connect(window, signal, G_CALLBACK(&WindowWatch::onEvent), w);
    w->_destroyHandler = g_signal_connect(window, "destroy", G_CALLBACK(&WindowWatch::onDestroy), w);
    w->_timeout = g_timeout_add(timeoutMs, &WindowWatch::onTimeout, w);
  }

 private:
  WindowWatch(GtkWindow* window, std::function<bool()> matched, std::function<void(End)> done)
      : _window(window), _matched(std::move(matched)), _done(std::move(done)) {}

  static gboolean onEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WindowWatch*>(self);
    if (w->_matched()) w->finish(End::matched);
    return FALSE;
  }
  static void onDestroy(GtkWidget*, gpointer self) { static_cast<WindowWatch*>(self)->finish(End::destroyed); }
  static gboolean onTimeout(gpointer self) {
    auto* w = static_cast<WindowWatch*>(self);
    w->_timeout = 0;
    w->finish(End::timedOut);
    return G_SOURCE_REMOVE;
  }

  void finish(End end) {
    g_signal_handler_disconnect(_window, _eventHandler);
    g_signal_handler_disconnect(_window, _destroyHandler);
    if (_timeout) g_source_remove(_timeout);
    auto done = std::move(_done);
    delete this;
    done(end);
  }

  GtkWindow* _window;
  std::function<bool()> _matched;
  std::function<void(End)> _done;
  gulong _eventHandler = 0;
  gulong _destroyHandler = 0;
  guint _timeout = 0;
};

}  // namespace window_manager
