#pragma once
// Coroutines on the GLib main loop.
//
// Task<T> is a coroutine that starts at once (like an async function) and can
// be awaited by another coroutine or detached. Every suspension resumes on the
// main loop. A coroutine bound to a Lifetime (a member function of a class that
// derives from Lifetime, or one that takes a Lifetime& or LifetimeToken
// argument) is destroyed instead of resumed once its owner is gone; a Task
// whose frame was destroyed that way makes its awaiter throw Cancelled.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "toolkit/lifetime.h"
#include "toolkit/main_loop.h"

namespace toolkit {

// Thrown out of an await whose awaited coroutine was cancelled with its owner.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

template <class T = void>
class Task;

namespace detail {

// What every coroutine of ours knows about itself: the owner it is bound to.
struct PromiseBase {
  LifetimeToken lifetime;

  template <class A>
  void bindFrom(A& arg) {
    using D = std::remove_cvref_t<A>;
    if (lifetime.bound()) return;
    if constexpr (std::is_base_of_v<Lifetime, D>) {
      lifetime = static_cast<const Lifetime&>(arg).token();
    } else if constexpr (std::is_same_v<D, LifetimeToken>) {
      lifetime = arg;
    } else if constexpr (std::is_pointer_v<D>) {
      using P = std::remove_cv_t<std::remove_pointer_t<D>>;
      // The implicit object parameter of a member coroutine arrives as a
      // reference, but some callers pass `this` explicitly.
      if constexpr (std::is_base_of_v<Lifetime, P>) {
        if (arg) lifetime = static_cast<const Lifetime*>(arg)->token();
      }
    }
  }
};

// Resumes h, unless its owner is gone: then the frame is destroyed, which
// cancels it (and, through its state, whoever awaits it).
inline void resumeOrCancel(std::coroutine_handle<> h, PromiseBase* promise) {
  if (promise && !promise->lifetime.alive()) {
    h.destroy();
    return;
  }
  h.resume();
}

// Captures the typed promise of the awaiting coroutine, when it is one of ours.
template <class P>
PromiseBase* promiseOf(std::coroutine_handle<P> h) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) {
    return &h.promise();
  } else {
    (void)h;
    return nullptr;
  }
}

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  bool cancelled = false;
  bool abandoned = false;  // the Task object is gone: nobody will look at the outcome
  std::coroutine_handle<> continuation;
  PromiseBase* continuationPromise = nullptr;

  bool finished() const { return value.has_value() || error || cancelled; }
};

template <class T>
struct TaskPromiseCommon : PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

  TaskPromiseCommon() = default;
  template <class... Args>
  explicit TaskPromiseCommon(Args&... args) {
    (bindFrom(args), ...);
  }

  ~TaskPromiseCommon() {
    // Destroyed before it finished: its owner went away while it was suspended.
    if (!state->finished()) {
      state->cancelled = true;
      wakeContinuationLater();
    }
  }

  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto state = h.promise().state;
      h.destroy();  // the outcome is in the shared state; the frame is done
      if (state->continuation) {
        auto next = std::exchange(state->continuation, nullptr);
        auto* nextPromise = state->continuationPromise;
        if (nextPromise && !nextPromise->lifetime.alive()) {
          next.destroy();
          return std::noop_coroutine();
        }
        return next;
      }
      if (state->abandoned && state->error) reportUnlessCancelled(state->error);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { state->error = std::current_exception(); }

  static void reportUnlessCancelled(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const Cancelled&) {
    } catch (...) {
      reportUncaught(std::current_exception());
    }
  }

  void wakeContinuationLater() {
    if (!state->continuation) return;
    auto next = std::exchange(state->continuation, nullptr);
    auto* nextPromise = state->continuationPromise;
    // Never resume from inside a destructor: hop through the loop.
    postToMain([next, nextPromise] { resumeOrCancel(next, nextPromise); });
  }
};

template <class T>
struct TaskPromise : TaskPromiseCommon<T> {
  using TaskPromiseCommon<T>::TaskPromiseCommon;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    this->state->value.emplace(std::forward<U>(v));
  }
};

template <>
struct TaskPromise<void> : TaskPromiseCommon<void> {
  using TaskPromiseCommon<void>::TaskPromiseCommon;
  Task<void> get_return_object();
  void return_void() { state->value.emplace(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    release();
    _state = std::move(other._state);
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  // Lets the coroutine run on by itself; an error it ends with goes to the
  // uncaught-error handler.
  void detach() && { release(); }

  bool done() const { return _state && _state->finished(); }
  bool valid() const { return static_cast<bool>(_state); }

  auto operator co_await() && noexcept { return Awaiter{_state}; }
  auto operator co_await() & noexcept { return Awaiter{_state}; }

 private:
  friend struct detail::TaskPromise<T>;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : _state(std::move(s)) {}

  void release() {
    if (!_state) return;
    _state->abandoned = true;
    if (_state->error && !_state->continuation) {
      detail::TaskPromiseCommon<T>::reportUnlessCancelled(_state->error);
    }
    _state.reset();
  }

  struct Awaiter {
    std::shared_ptr<detail::TaskState<T>> state;
    bool await_ready() const noexcept { return !state || state->finished(); }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
      state->continuation = h;
      state->continuationPromise = detail::promiseOf(h);
    }
    T await_resume() {
      if (!state) throw std::logic_error("awaiting an empty Task");
      if (state->cancelled) throw Cancelled();
      if (state->error) {
        auto e = std::exchange(state->error, nullptr);
        std::rethrow_exception(e);
      }
      if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
  };

  std::shared_ptr<detail::TaskState<T>> _state;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(this->state);
}
inline Task<void> TaskPromise<void>::get_return_object() { return Task<void>(state); }
}  // namespace detail

}  // namespace toolkit
