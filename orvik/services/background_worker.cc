#include "orvik/services/background_worker.h"

#include <pthread.h>
#include <sched.h>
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
  // This thread only runs when nothing else wants its CPU: a main thread that
  // wakes up takes the CPU back at once. A lower nice value is not enough:
  // the scheduler lets a running thread finish its slice (milliseconds of
  // decoding) before the main loop gets the CPU it woke on.
  sched_param idle{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0)
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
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
