#pragma once
// Future<T>/Promise<T>: a one-shot result that any thread may complete and that
// the main loop consumes. The first completion wins; later ones are ignored,
// which is what a timeout race needs. The consumer (one co_await or one then())
// always runs on the main loop, in a later iteration than the completion.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "toolkit/main_loop.h"
#include "toolkit/task.h"

namespace toolkit {

template <class T>
class Promise;

namespace detail {
template <class T>
struct FutureState {
  std::mutex mutex;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  bool ready = false;
  std::function<void()> onReady;  // runs on the main loop

  // Returns false when already completed.
  bool complete(std::optional<Stored<T>> v, std::exception_ptr e) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mutex);
      if (ready) return false;
      value = std::move(v);
      error = std::move(e);
      ready = true;
      cb = std::move(onReady);
    }
    if (cb) postToMain(std::move(cb));
    return true;
  }
};
}  // namespace detail

template <class T = void>
class [[nodiscard]] Future {
 public:
  Future() = default;
  bool valid() const { return static_cast<bool>(_state); }

  bool ready() const {
    if (!_state) return false;
    std::lock_guard lock(_state->mutex);
    return _state->ready;
  }

  // Calls fn(Future) on the main loop once the result is there (at once, through
  // the loop, when it already is). The future is handed over to fn.
  void then(std::function<void(Future<T>)> fn) {
    auto state = _state;
    _state.reset();
    std::unique_lock lock(state->mutex);
    if (state->ready) {
      lock.unlock();
      postToMain([state, fn = std::move(fn)] { fn(Future<T>(state)); });
      return;
    }
    state->onReady = [state, fn = std::move(fn)] { fn(Future<T>(state)); };
  }

  // Takes the result of a ready future; rethrows its error.
  T get() {
    std::lock_guard lock(_state->mutex);
    if (_state->error) std::rethrow_exception(_state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*_state->value);
  }

  struct Awaiter {
    Future<T> future;
    bool await_ready() { return future.ready(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      auto* promise = detail::promiseOf(h);
      std::lock_guard lock(future._state->mutex);
      if (future._state->ready) return false;
      future._state->onReady = [h, promise] { detail::resumeOrCancel(h, promise); };
      return true;
    }
    T await_resume() { return future.get(); }
  };
  Awaiter operator co_await() noexcept { return Awaiter{std::move(*this)}; }

  // A future that is complete already.
  static Future<T> ofValue(detail::Stored<T> v = {}) {
    Promise<T> p;
    auto f = p.future();
    p.complete(std::move(v), nullptr);
    return f;
  }
  static Future<T> ofError(std::exception_ptr e) {
    Promise<T> p;
    auto f = p.future();
    p.setError(std::move(e));
    return f;
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : _state(std::move(s)) {}
  std::shared_ptr<detail::FutureState<T>> _state;
};

template <class T = void>
class Promise {
 public:
  Promise() : _state(std::make_shared<detail::FutureState<T>>()) {}

  Future<T> future() const { return Future<T>(_state); }

  template <class U = T>
    requires(!std::is_void_v<U>)
  bool setValue(U&& v) {
    return complete(detail::Stored<T>(std::forward<U>(v)), nullptr);
  }
  template <class U = T>
    requires std::is_void_v<U>
  bool setValue() {
    return complete(std::monostate{}, nullptr);
  }
  bool setError(std::exception_ptr e) { return _state->complete(std::nullopt, std::move(e)); }
  bool isCompleted() const {
    std::lock_guard lock(_state->mutex);
    return _state->ready;
  }

 private:
  friend class Future<T>;
  bool complete(std::optional<detail::Stored<T>> v, std::exception_ptr e) {
    return _state->complete(std::move(v), std::move(e));
  }
  std::shared_ptr<detail::FutureState<T>> _state;
};

// Runs a Task to completion and hands its outcome to a Future (so that a
// Task can take part in a race such as withTimeout).
template <class T>
Future<T> toFuture(Task<T> task) {
  Promise<T> promise;
  auto future = promise.future();
  [](Task<T> t, Promise<T> p) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.setValue();
      } else {
        p.setValue(co_await std::move(t));
      }
    } catch (...) {
      p.setError(std::current_exception());
    }
  }(std::move(task), std::move(promise))
      .detach();
  return future;
}

}  // namespace toolkit
