#pragma once
// The client's single thread is the one that runs the GLib default main
// context. Everything that touches client state runs there; other threads
// (SDK workers, GStreamer) hand work over with postToMain.

#include <exception>
#include <functional>
#include <string>

namespace toolkit {

// Queues fn on the default main context. Safe from any thread. Never runs fn
// inline, even when called on the main thread, so callers can post while
// holding their own state half-updated.
void postToMain(std::function<void()> fn);

// True on the thread that loaded the toolkit (the process's main thread).
bool onMainThread();

// Iterates the default main context until pred() holds or timeoutMs passes.
// Returns pred()'s final answer. For tests and for start-up waits.
bool runLoopUntil(const std::function<bool()>& pred, int timeoutMs);

// Iterates the default main context for ms milliseconds.
void runLoopFor(int ms);

// Errors that escape a detached coroutine or a callback end here. The default
// handler prints the error on stderr; the client installs its own at start-up.
using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;
void setUncaughtErrorHandler(UncaughtErrorHandler handler);
void reportUncaught(std::exception_ptr error);

// What an error says: what() of a std::exception, `unknown` for anything
// else, "" for no error.
std::string errorMessage(const std::exception_ptr& error, const char* unknown = "unknown error");

}  // namespace toolkit
