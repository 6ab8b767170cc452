// The library's threads for asynchronous calls: a small fixed pool, started
// on first use, so that a slow server request or a viewer launch never runs
// on the client's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik::sdk {

class WorkerPool {
 public:
  static constexpr int kThreads = 4;

  // Process-wide; never destroyed, so that no static destructor joins or
  // abandons a running thread behind the host's back. shutdown() ends it.
  static WorkerPool& instance();

  // False once the pool has been shut down: the job is dropped.
  bool submit(std::function<void()> job);

  // Drops queued jobs and waits up to `grace` for running ones. True when
  // every thread ended and was joined; otherwise the rest are detached and
  // left to finish on their own.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  WorkerPool() = default;
  void run();

  std::mutex _mutex;
  std::condition_variable _work;
  std::condition_variable _ended;
  std::deque<std::function<void()>> _queue;
  std::vector<std::thread> _threads;
  int _live = 0;
  bool _stopping = false;
};

}  // namespace orvik::sdk
