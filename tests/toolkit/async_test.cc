/*
 * Pins down how the toolkit's coroutines, futures, timers and listeners behave on the main loop,
 * above all when an owner or a subscription goes away early. The async tests start work, complete
 * a promise or let a timer run, then turn the loop until a flag is set or a fixed time has passed.
 * Counters and flags are locals of the test, so they can still be read after the objects under
 * test have died. Tests that install the uncaught error handler remove it before they end, because
 * it refers to such locals.
 */
#include <gtest/gtest.h>
#include <toolkit/broadcast.h>
#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <memory>
#include <stdexcept>
#include <thread>

using namespace toolkit;

namespace {

// The future is a by-value parameter, so it lives in the coroutine frame across the suspension.
Task<int> addLater(Future<int> a, int b) { co_return (co_await std::move(a)) + b; }

TEST(Async, CompletionFromAnotherThreadResumesOnTheMainLoop) {
  Promise<int> promise;
  std::thread::id resumedOn;
  int result = 0;
  bool done = false;
  // A coroutine lambda's captures stay in the closure object, not in the frame, so consumer must
  // outlive its task. The lambdas called on the spot further down take their state as parameters
  // for this reason.
  auto consumer = [&](Future<int> f) -> Task<> {
    result = co_await std::move(f);
    resumedOn = std::this_thread::get_id();
    done = true;
  };
  auto task = consumer(promise.future());
  std::thread worker([promise]() mutable { promise.setValue(41); });
  // After the join the value has certainly been set, so the check below would catch a continuation
  // that had run on the worker.
  worker.join();
  EXPECT_FALSE(done) << "a completion never resumes inline on the completing thread";
  ASSERT_TRUE(runLoopUntil([&] { return done; }, 2000));
  EXPECT_EQ(result, 41);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(Async, TasksChainAndCarryErrors) {
  Promise<int> p;
  // co_await binds tighter than the multiplication: 4 becomes 5 in addLater and is then doubled to
  // 10.
  auto chained = [](Future<int> f) -> Task<int> { co_return co_await addLater(std::move(f), 1) * 2; };
  int out = 0;
  bool done = false;
  [](Task<int> t, int& out, bool& done) -> Task<> {
    out = co_await std::move(t);
    done = true;
  }(chained(p.future()), out, done)
      .detach();
  p.setValue(4);
  ASSERT_TRUE(runLoopUntil([&] { return done; }, 2000));
  EXPECT_EQ(out, 10);

  auto failing = []() -> Task<int> {
    // Suspending first makes the exception come out of a coroutine resumed by the loop, not out of
    // the first call.
    co_await delay(1);
    throw std::runtime_error("boom");
  };
  std::string caught;
  bool finished = false;
  [](Task<int> t, std::string& caught, bool& finished) -> Task<> {
    try {
      co_await std::move(t);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    finished = true;
  }(failing(), caught, finished)
      .detach();
  ASSERT_TRUE(runLoopUntil([&] { return finished; }, 2000));
  EXPECT_EQ(caught, "boom");
}

TEST(Async, DetachedErrorsReachTheUncaughtHandler) {
  std::string seen;
  setUncaughtErrorHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen = ex.what();
    }
  });
  []() -> Task<> {
    co_await delay(1);
    throw std::runtime_error("lost");
  }()
              .detach();
  EXPECT_TRUE(runLoopUntil([&] { return !seen.empty(); }, 2000));
  EXPECT_EQ(seen, "lost");
  // The handler holds a reference to seen and must be gone before that string is.
  setUncaughtErrorHandler(nullptr);
}

TEST(Async, WithTimeoutTakesTheFallbackAndIgnoresALateAnswer) {
  Promise<std::string> slow;
  auto raced = withTimeout(slow.future(), 30, std::string("fallback"));
  std::string got;
  bool done = false;
  raced.then([&](Future<std::string> f) {
    got = f.get();
    done = true;
  });
  ASSERT_TRUE(runLoopUntil([&] { return done; }, 2000));
  EXPECT_EQ(got, "fallback");
  EXPECT_TRUE(slow.setValue("late")) << "the source still completes";
  // Gives a wrongly forwarded late answer time to arrive and overwrite the result.
  runLoopFor(30);
  EXPECT_EQ(got, "fallback");
}

TEST(Async, WithTimeoutPassesAnEarlyAnswer) {
  Promise<int> fast;
  // The timeout of 5000 ms is longer than the 1000 ms the loop is given below, so the test passes
  // only if the answer comes through without waiting for it.
  auto raced = withTimeout(fast.future(), 5000, 0);
  fast.setValue(7);
  int got = 0;
  bool done = false;
  [](Future<int> f, int& got, bool& done) -> Task<> {
    got = co_await std::move(f);
    done = true;
  }(std::move(raced), got, done)
      .detach();
  ASSERT_TRUE(runLoopUntil([&] { return done; }, 1000));
  EXPECT_EQ(got, 7);
}

// A screen-like owner: its coroutines are bound to its lifetime.
struct Screen : Lifetime {
  // Both point to counters in the test, which outlive the screen.
  int* steps;
  int* destroyedLocals;
  Timer timer;
  PeriodicTimer ticker;

  // Its destructor shows that the coroutine frame holding it has been destroyed.
  struct Local {
    int* counter;
    ~Local() { ++*counter; }
  };

  Task<> run(Future<int> answer) {
    Local local{destroyedLocals};
    ++*steps;
    int v = co_await std::move(answer);
    *steps += v;  // would touch a dead screen if it ran
  }
  Task<> wait() {
    co_await delay(20);
    ++*steps;
  }
};

// The screen dies with one coroutine waiting for an answer, a detached one waiting for a delay,
// and two timers running. None of them may have any effect afterwards. Had both coroutines gone
// on, steps would be 1 + 100 + 1 = 102.
TEST(Async, DestroyingTheOwnerStopsItsContinuationsAndTimers) {
  int steps = 0, destroyedLocals = 0, timerFired = 0;
  Promise<int> answer;
  auto screen = std::make_unique<Screen>();
  screen->steps = &steps;
  screen->destroyedLocals = &destroyedLocals;
  auto task = screen->run(answer.future());
  screen->wait().detach();
  screen->timer.start(10, [&] { ++timerFired; });
  screen->ticker.start(5, [&] { ++timerFired; });
  // Already 1 without any turn of the loop: run starts at the call and goes on to its first
  // suspension, while wait has not yet reached its increment.
  EXPECT_EQ(steps, 1);
  screen.reset();
  answer.setValue(100);
  // Longer than the 5, 10 and 20 ms waits started above, so anything still alive would have fired.
  runLoopFor(60);
  EXPECT_EQ(steps, 1) << "no continuation ran after the owner died";
  EXPECT_EQ(timerFired, 0);
  EXPECT_EQ(destroyedLocals, 1) << "the cancelled frame was destroyed, its locals with it";
  EXPECT_TRUE(task.done());
}

// The outer coroutine has no owner of its own, so it survives the screen and has to learn that the
// task it awaits will never finish normally.
TEST(Async, AnAwaiterOfACancelledTaskSeesCancelled) {
  int steps = 0, locals = 0;
  Promise<int> answer;
  auto screen = std::make_unique<Screen>();
  screen->steps = &steps;
  screen->destroyedLocals = &locals;
  bool sawCancelled = false;
  [](Task<> inner, bool& saw) -> Task<> {
    try {
      co_await std::move(inner);
    } catch (const Cancelled&) {
      saw = true;
    }
  }(screen->run(answer.future()), sawCancelled)
      .detach();
  screen.reset();
  answer.setValue(1);
  EXPECT_TRUE(runLoopUntil([&] { return sawCancelled; }, 1000));
}

// The owner dies while its coroutine awaits another task that is not bound
// to it: when that task ends, the awaiting frame is destroyed, not resumed.
struct Waiter : Lifetime {
  int* steps;
  int* destroyedLocals;
  // Bound to the Waiter, while the inner task is not and runs to its end after the Waiter has
  // died.
  Task<> awaitInner(Task<int> inner) {
    Screen::Local local{destroyedLocals};
    int v = co_await std::move(inner);
    *steps += v;
  }
};

TEST(Async, AnAwaiterWhoseOwnerDiedIsDestroyedWhenTheAwaitedTaskEnds) {
  std::string reported;
  setUncaughtErrorHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported = ex.what();
    }
  });
  auto inner = [](Future<int> f, bool fail) -> Task<int> {
    int v = co_await std::move(f);
    if (fail) throw std::runtime_error("nobody looks");
    co_return v;
  };
  // The first round lets the inner task return a value, the second lets it throw; the awaiting
  // frame must be destroyed in both.
  for (bool fail : {false, true}) {
    int steps = 0, locals = 0;
    reported.clear();
    Promise<int> answer;
    auto waiter = std::make_unique<Waiter>();
    waiter->steps = &steps;
    waiter->destroyedLocals = &locals;
    auto outer = waiter->awaitInner(inner(answer.future(), fail));
    // The order matters: the owner goes while the inner task is still pending, and only then does
    // the answer arrive.
    waiter.reset();
    answer.setValue(5);
    runLoopFor(30);
    EXPECT_EQ(steps, 0) << "fail=" << fail;
    EXPECT_EQ(locals, 1) << "fail=" << fail;
    EXPECT_TRUE(outer.done());
    bool sawCancelled = false;
    // Awaits a task that is already done, so Cancelled has to be thrown at once; the check after
    // it runs no loop.
    [](Task<> t, bool& saw) -> Task<> {
      try {
        co_await std::move(t);
      } catch (const Cancelled&) {
        saw = true;
      }
    }(std::move(outer), sawCancelled)
        .detach();
    EXPECT_TRUE(sawCancelled);
    // With its awaiter cancelled, the inner exception has no one left to catch it and goes to the
    // handler; the successful round must report nothing.
    EXPECT_EQ(reported, fail ? "nobody looks" : "") << "an error nobody can see any more is reported";
  }
  setUncaughtErrorHandler(nullptr);
}

// Owners often go away from their own timer's callback.
TEST(Async, ATimerMayBeDestroyedFromItsOwnCallback) {
  int fired = 0;
  auto once = std::make_unique<Timer>();
  once->start(1, [&] {
    ++fired;
    // This destroys the timer while its callback is still running, so nothing may follow it here.
    once.reset();
  });
  auto periodic = std::make_unique<PeriodicTimer>();
  periodic->start(1, [&] {
    ++fired;
    periodic.reset();
  });
  ASSERT_TRUE(runLoopUntil([&] { return !once && !periodic; }, 1000));
  // Extra time in which a periodic timer that survived would push the count past 2.
  runLoopFor(20);
  EXPECT_EQ(fired, 2);
}

TEST(Async, TimersAreOneShotPeriodicAndRestartable) {
  int once = 0, ticks = 0;
  Timer t;
  t.start(50, [&] { ++once; });
  t.start(5, [&] { ++once; });  // restart replaces the first
  PeriodicTimer p;
  p.start(5, [&] {
    // Cancels from inside the third tick; the 120 ms below would leave room for many more.
    if (++ticks == 3) p.cancel();
  });
  // Also outlasts the 50 ms of the replaced start, which would otherwise bring once to 2.
  runLoopFor(120);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(t.active());
}

TEST(Broadcast, DeliversOnlyToCurrentListenersWithoutReplay) {
  Broadcast<int> b;
  b.emit(1);  // nobody listens: dropped, not buffered
  std::vector<int> first, second;
  auto s1 = b.listen([&](const int& v) { first.push_back(v); });
  b.emit(2);
  Subscription s2;
  s2 = b.listen([&](const int& v) {
    second.push_back(v);
    // The first listener was added earlier and has already received 3 when this runs, so it misses
    // only 4. The second delivery cancels it again, which must do no harm.
    s1.cancel();  // cancelling another listener mid-delivery
  });
  b.emit(3);
  b.emit(4);
  EXPECT_EQ(first, (std::vector<int>{2, 3}));
  EXPECT_EQ(second, (std::vector<int>{3, 4}));
  {
    auto scoped = b.listen([&](const int&) { FAIL() << "cancelled with its scope"; });
  }
  // Would reach the scoped listener and fail the test if leaving the block had not cancelled it.
  b.emit(5);
}

TEST(Broadcast, SubscriptionOutlivingTheStreamIsHarmless) {
  Subscription s;
  {
    Broadcast<int> b;
    s = b.listen([](const int&) {});
  }
  // The stream died first, so the subscription must report itself inactive and still accept a
  // cancel.
  EXPECT_FALSE(s.active());
  s.cancel();
}

TEST(ChangeNotifier, ValueNotifierNotifiesOnChangeOnly) {
  ValueNotifier<int> v(1);
  int calls = 0;
  auto sub = v.addListener([&] { ++calls; });
  // Sets the value it already has, so no call is expected; the change to 2 accounts for the single
  // one.
  v.setValue(1);
  v.setValue(2);
  EXPECT_EQ(calls, 1);
  sub.cancel();
  v.setValue(3);
  EXPECT_EQ(calls, 1);
}

}  // namespace
