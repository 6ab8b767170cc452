#include "orvik/services/background_worker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace orvik {

BackgroundWorker& BackgroundWorker::instance() {
  // Never destroyed: its thread may still be waiting for work at exit.
  static auto* worker = new BackgroundWorker();
  return *worker;
}

void BackgroundWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(_mutex);
    _jobs.push_back(std::move(job));
    if (!_started) {
      _started = true;
      std::thread([this] { loop(); }).detach();
    }
  }
  _wake.notify_one();
}

void BackgroundWorker::loop() {
  // Linux gives each thread its own nice value: this one only.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return !_jobs.empty(); });
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that throws past that loses
      // only itself.
    }
    // What the job held goes here, not on the main loop.
    job = nullptr;
  }
}

}  // namespace orvik
