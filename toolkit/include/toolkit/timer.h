#pragma once
// Timers on the main loop. Timer and PeriodicTimer are owned objects: their
// source goes away with them, so a timer can never fire into a dead owner.

#include <glib.h>

#include <coroutine>
#include <functional>
#include <memory>

#include "toolkit/future.h"
#include "toolkit/task.h"

namespace toolkit {

class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // (Re)starts the timer: fn runs once after ms milliseconds.
  void start(unsigned ms, std::function<void()> fn);
  void cancel();
  bool active() const { return _source != 0; }

 private:
  static gboolean fire(gpointer self);
  guint _source = 0;
  std::function<void()> _fn;
};

class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  ~PeriodicTimer() { cancel(); }

  // fn runs every ms milliseconds until cancelled or destroyed.
  void start(unsigned ms, std::function<void()> fn);
  void cancel();
  bool active() const { return _source != 0; }

 private:
  static gboolean fire(gpointer self);
  guint _source = 0;
  std::function<void()> _fn;
};

// co_await delay(ms): suspends the coroutine for ms milliseconds.
struct Delay {
  unsigned ms;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    struct Resume {
      std::coroutine_handle<> h;
      detail::PromiseBase* promise;
    };
    auto* r = new Resume{h, detail::promiseOf(h)};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Resume> r(static_cast<Resume*>(data));
          detail::resumeOrCancel(r->h, r->promise);
          return G_SOURCE_REMOVE;
        },
        r, nullptr);
  }
  void await_resume() const noexcept {}
};
inline Delay delay(unsigned ms) { return Delay{ms}; }

// The future's value, or fallback when it has not answered within ms
// milliseconds. A later answer is dropped.
template <class T>
Future<T> withTimeout(Future<T> future, unsigned ms, detail::Stored<T> fallback = {}) {
  Promise<T> promise;
  auto result = promise.future();
  auto timer = std::make_shared<Timer>();
  timer->start(ms, [promise, fallback]() mutable {
    if constexpr (std::is_void_v<T>) {
      promise.setValue();
    } else {
      promise.setValue(std::move(fallback));
    }
  });
  future.then([promise, timer](Future<T> done) mutable {
    timer->cancel();
    try {
      if constexpr (std::is_void_v<T>) {
        done.get();
        promise.setValue();
      } else {
        promise.setValue(done.get());
      }
    } catch (...) {
      promise.setError(std::current_exception());
    }
  });
  return result;
}

template <class T>
Future<T> withTimeout(Task<T> task, unsigned ms, detail::Stored<T> fallback = {}) {
  return withTimeout(toFuture(std::move(task)), ms, std::move(fallback));
}

}  // namespace toolkit
