/*
 * Starts SdkLib::init once and gives each caller a future of its own, settled from the stored
 * outcome. Callers that come before the outcome wait in a list; later ones get a future that is
 * already settled.
 */
#include "orvik_sdk/sdk_runtime_service.h"

#include <exception>
#include <vector>

#include "orvik_sdk/sdk_lib.h"

namespace orvik_sdk {

namespace {

// The stored result of SdkLib::init. A toolkit::Future has a single
// consumer, so each caller gets its own, settled from this record.
struct InitOutcome {
  bool started = false;
  bool settled = false;
  std::exception_ptr error;
  std::vector<toolkit::Promise<void>> waiting;

  toolkit::Future<void> settledFuture() const {
    return error ? toolkit::Future<void>::ofError(error) : toolkit::Future<void>::ofValue();
  }
};

InitOutcome& outcome() {
  static InitOutcome o;
  return o;
}

}  // namespace

toolkit::Future<void> SdkRuntimeService::ensureInitialized() {
  auto& o = outcome();
  if (o.settled) return o.settledFuture();
  toolkit::Promise<void> promise;
  auto future = promise.future();
  // Queued before init starts, so a continuation that runs at once still finds this promise.
  o.waiting.push_back(std::move(promise));
  if (!o.started) {
    o.started = true;
    SdkLib::instance().init().then([](toolkit::Future<void> done) {
      auto& o = outcome();
      try {
        done.get();
      } catch (...) {
        o.error = std::current_exception();
      }
      // Set before the promises settle, so a caller re-entering from one takes the early return
      // and does not touch the list.
      o.settled = true;
      for (auto& p : std::exchange(o.waiting, {})) {
        if (o.error) {
          p.setError(o.error);
        } else {
          p.setValue();
        }
      }
    });
  }
  return future;
}

}  // namespace orvik_sdk
