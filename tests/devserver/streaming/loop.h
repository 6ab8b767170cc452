// Turning the test's GLib main loop until something happened.
#pragma once

#include <glib.h>

#include <functional>

namespace streamtest {

// Iterates the default main context until `done` holds or `timeoutMs` has
// passed; answers whether `done` held.
bool runUntil(const std::function<bool()>& done, int timeoutMs);

// Iterates it for `ms`, for checking that nothing arrives.
void runFor(int ms);

// Runs `fn` on the main loop later; safe from any thread.
void postToMain(std::function<void()> fn);

}  // namespace streamtest
