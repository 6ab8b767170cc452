/*
 * Hands functions to the GLib main loop, runs that loop for a limited time, and reports exceptions
 * nobody caught. A posted function that throws ends in reportUncaught, which calls the installed
 * handler or else writes to stderr.
 */
#include "toolkit/main_loop.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace toolkit {
namespace {

// Set during static initialisation, so onMainThread is right only if the main thread is the one
// that loads this code.
const std::thread::id kMainThread = std::this_thread::get_id();

UncaughtErrorHandler& handler() {
  static UncaughtErrorHandler h;
  return h;
}

}  // namespace

void postToMain(std::function<void()> fn) {
  // Owned by the source: its destroy notify deletes the function when the source goes, whether or
  // not it ran.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Default priority, not idle: results must not wait behind redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        // An exception must not unwind through GLib's C frames.
        try {
          (*f)();
        } catch (...) {
          reportUncaught(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool onMainThread() { return std::this_thread::get_id() == kMainThread; }

bool runLoopUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  GMainContext* ctx = g_main_context_default();
  bool timedOut = false;
  // The iteration below blocks until some source is ready; this tick wakes it about every 20 ms,
  // so the predicate and the deadline are checked even on an idle loop.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    g_main_context_iteration(ctx, TRUE);
  }
  g_source_remove(tick);
  return !timedOut || pred();
}

void runLoopFor(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The extra second keeps the time limit from ending the wait first: for 50 ms the predicate
  // turns true at 50, while the limit is 1050.
  runLoopUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, ms + 1000);
}

void setUncaughtErrorHandler(UncaughtErrorHandler h) { handler() = std::move(h); }

void reportUncaught(std::exception_ptr error) {
  if (handler()) {
    handler()(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Uncaught error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Uncaught error of unknown type\n");
  }
}

std::string errorMessage(const std::exception_ptr& error, const char* unknown) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return unknown;
  }
}

}  // namespace toolkit
