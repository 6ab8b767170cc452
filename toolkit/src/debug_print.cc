/*
 * Prints lines to stdout in order, no faster than a byte budget allows. A new line joins the
 * queue, which is drained at once as far as the budget reaches; a main-loop timer writes the rest,
 * so leftovers need a running loop or a call to flushDebugPrint. One mutex guards the queue, the
 * budget and the timer flag.
 */
#include "toolkit/debug_print.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace toolkit {
namespace {

// About what a terminal or journald takes without loss in one go.
constexpr size_t kBurstBytes = 12 * 1024;
constexpr auto kRefill = std::chrono::milliseconds(1000);

struct Printer {
  std::mutex mutex;
  std::deque<std::string> queue;
  size_t budget = kBurstBytes;
  std::chrono::steady_clock::time_point refilledAt = std::chrono::steady_clock::now();
  bool drainScheduled = false;

  void write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }

  void refill() {
    auto now = std::chrono::steady_clock::now();
    if (now - refilledAt >= kRefill) {
      budget = kBurstBytes;
      refilledAt = now;
    }
  }

  // Called with the mutex held.
  void drain() {
    refill();
    // The newline counts too: of three 5000-byte lines two go out (10002 of 12288 bytes) and the
    // third waits for a refill. A line larger than the whole budget passes only while the budget
    // is untouched; without that case it would block the queue for good.
    while (!queue.empty() && (budget >= queue.front().size() + 1 || budget == kBurstBytes)) {
      budget -= std::min(budget, queue.front().size() + 1);
      write(queue.front());
      queue.pop_front();
    }
    std::fflush(stdout);
  }
};

Printer& printer() {
  static Printer* p = new Printer;  // never destroyed: lines may arrive during exit
  return *p;
}

gboolean drainLater(gpointer) {
  auto& p = printer();
  std::lock_guard lock(p.mutex);
  p.drain();
  if (p.queue.empty()) {
    p.drainScheduled = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void debugPrint(std::string_view line) {
  auto& p = printer();
  std::lock_guard lock(p.mutex);
  p.queue.emplace_back(line);
  p.drain();
  if (!p.queue.empty() && !p.drainScheduled) {
    p.drainScheduled = true;
    g_timeout_add(100, drainLater, nullptr);
  }
}

void flushDebugPrint() {
  auto& p = printer();
  std::lock_guard lock(p.mutex);
  // Ignores the budget. A pending timer then finds the queue empty and ends itself.
  while (!p.queue.empty()) {
    p.write(p.queue.front());
    p.queue.pop_front();
  }
  std::fflush(stdout);
}

}  // namespace toolkit
