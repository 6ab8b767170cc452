#pragma once
// For tests that drive another process (the client, the devserver) from a
// thread that runs no main loop: waits until `pred` holds or `timeoutMs`
// has passed, looking every `everyMs`, and looks once more at the end.

#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool eventually(Pred pred, int timeoutMs, int everyMs = 50) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
  return pred();
}

}  // namespace testsupport
