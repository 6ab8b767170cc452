#pragma once
// One long-lived thread beside the main loop for work that touches no client
// state: decoding and filtering long answers, and letting go of large data
// the main loop no longer needs, so that neither stalls a frame.
//
//   auto list = co_await BackgroundWorker::instance().run<std::vector<VmModel>>([text] { return decode(text); });
//   BackgroundWorker::instance().post([old = std::move(old)]() mutable { old.reset(); });
//
// Jobs run one at a time in the order given. The thread runs only on CPU
// time nobody else wants, so on a busy machine a job yields to drawing
// rather than the other way round. A result comes back through a Future,
// on the main loop.

#include <toolkit/future.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace orvik {

class BackgroundWorker {
 public:
  // Process-wide; its thread starts with the first job and is never joined.
  static BackgroundWorker& instance();

  void post(std::function<void()> job);

  // fn's result (or what it threw) on the main loop.
  template <class T, class F>
  toolkit::Future<T> run(F fn) {
    toolkit::Promise<T> promise;
    auto future = promise.future();
    post([fn = std::move(fn), promise]() mutable {
      try {
        promise.setValue(fn());
      } catch (...) {
        promise.setError(std::current_exception());
      }
    });
    return future;
  }

 private:
  BackgroundWorker() = default;
  void loop();

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  bool _started = false;
};

}  // namespace orvik
