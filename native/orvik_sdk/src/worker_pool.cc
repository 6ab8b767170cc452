/*
 * Runs submitted jobs on threads that the first submit starts. submit queues a job and wakes one
 * thread, run takes jobs in order, and shutdown stops them all; _mutex guards the shared state.
 * Stopping is final, as _stopping is never cleared.
 */
#include "worker_pool.h"

#include <cstdio>
#include <exception>

namespace orvik::sdk {

WorkerPool& WorkerPool::instance() {
  static auto* pool = new WorkerPool();
  return *pool;
}

bool WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(_mutex);
  if (_stopping) return false;
  if (_threads.empty()) {
    for (int i = 0; i < kThreads; ++i) {
      _threads.emplace_back([this] { run(); });
      ++_live;
    }
  }
  _queue.push_back(std::move(job));
  _work.notify_one();
  return true;
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(_mutex);
      _work.wait(lock, [this] { return _stopping || !_queue.empty(); });
      // Tested before the queue, so a stopping pool takes no further job.
      if (_stopping) break;
      job = std::move(_queue.front());
      _queue.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      // Jobs answer their failures as blocks; this is a fault of the job itself.
      std::fprintf(stderr, "orvik_sdk: worker job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "orvik_sdk: worker job failed\n");
    }
  }
  std::lock_guard lock(_mutex);
  --_live;
  _ended.notify_all();
}

bool WorkerPool::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::thread> threads;
  bool clean;
  {
    std::unique_lock lock(_mutex);
    _stopping = true;
    _queue.clear();
    _work.notify_all();
    // Waiting releases the lock, which ending threads need to lower _live. If no job was ever
    // submitted, _live is 0 and this returns at once.
    clean = _ended.wait_for(lock, grace, [this] { return _live == 0; });
    threads.swap(_threads);
  }
  for (auto& t : threads) {
    if (clean) {
      t.join();
    } else {
      t.detach();
    }
  }
  return clean;
}

}  // namespace orvik::sdk
