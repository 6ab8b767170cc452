/*
 * Writes log lines to one append-only file, opened at the first line that passes the level and
 * rotated by size. The level is atomic, so unwanted lines are dropped without taking the lock.
 * File descriptor, size, directory and limits share one mutex, which must be held when openLive()
 * and rotate() run. A failure to open or write the file is not reported to the caller; the line is
 * lost.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util.h"

namespace orvik::sdk::impl::log {
namespace {

// Until the client calls logInit the SDK keeps its own warnings and errors.
std::atomic<int> gLevel{kWarning};

struct State {
  std::mutex mu;
  Limits limits;
  std::string dir;
  int fd = -1;
  uint64_t size = 0;
  bool broken = false;  // the directory could not be made: stop retrying every line
};

State& state() {
  static State* s = new State;  // never destroyed: lines may come during exit
  return *s;
}

const char* levelName(int level) {
  switch (level) {
    case kError: return "ERROR";
    case kWarning: return "WARN";
    case kInfo: return "INFO";
    case kDebug: return "DEBUG";
    default: return "TRACE";
  }
}

std::string livePath(const State& s) { return s.dir + "/orvik.log"; }

// Returns at once when the file is already open. A failure sets broken, so later lines are dropped
// until reset() clears it.
bool openLive(State& s) {
  if (s.fd >= 0) return true;
  if (s.broken) return false;
  try {
    if (s.dir.empty()) s.dir = stateDir();
    makeDirs(s.dir);
  } catch (...) {
    s.broken = true;
    return false;
  }
  // Lines name servers, users and desktops: an older folder or file that
  // others may read is closed to them.
  tightenMode(s.dir, 0700);
  std::string p = livePath(s);
  s.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (s.fd < 0) {
    s.broken = true;
    return false;
  }
  struct stat st{};
  if (::fstat(s.fd, &st) == 0) {
    // The file may hold lines from an earlier run, so counting starts at its present size and the
    // bound covers them too.
    s.size = static_cast<uint64_t>(st.st_size);
    if ((st.st_mode & 07777 & ~0600u) != 0) ::fchmod(s.fd, st.st_mode & 0600);
  } else {
    s.size = 0;
  }
  return true;
}

void rotate(State& s) {
  ::close(s.fd);
  s.fd = -1;
  std::string base = livePath(s);
  if (s.limits.keepFiles <= 0) {
    ::unlink(base.c_str());
  } else {
    std::string oldest = base + "." + std::to_string(s.limits.keepFiles);
    ::unlink(oldest.c_str());
    // Goes from the highest number down, so that no file overwrites one not yet moved. With
    // keepFiles = 3, .3 is deleted, .2 becomes .3, .1 becomes .2, and then the live file becomes
    // .1.
    for (int i = s.limits.keepFiles - 1; i >= 1; --i) {
      std::string from = base + "." + std::to_string(i);
      std::string to = base + "." + std::to_string(i + 1);
      ::rename(from.c_str(), to.c_str());
    }
    ::rename(base.c_str(), (base + ".1").c_str());
  }
  openLive(s);
}

std::string timestamp() {
  int64_t ms = nowMillis();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

void setLevel(int level) { gLevel.store(std::clamp(level, 0, 4)); }
int level() { return gLevel.load(); }

void write(int lvl, const std::string& target, const std::string& message) {
  if (lvl > gLevel.load()) return;
  // gLevel is at most 4, so only a negative level is changed here, to ERROR.
  lvl = std::clamp(lvl, 0, 4);
  std::string line = timestamp() + " " + levelName(lvl) + " [" + oneLine(target) + "] " +
                     oneLine(message) + "\n";
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!openLive(s)) return;
  // A single line longer than the bound is cut rather than growing the file past it.
  if (line.size() > s.limits.maxFileBytes && s.limits.maxFileBytes > 16) {
    // Leaves room for the 4-byte ending: with a limit of 100, 95 + 4 = 99 bytes are written.
    line.resize(s.limits.maxFileBytes - 5);
    line += "...\n";
  }
  // An empty file is not rotated, as that would only shift an empty file into the numbered ones.
  // With a limit of 100, 90 bytes in the file and a 20-byte line rotate first.
  if (s.size > 0 && s.size + line.size() > s.limits.maxFileBytes) {
    rotate(s);
    if (s.fd < 0) return;
  }
  ssize_t n = ::write(s.fd, line.data(), line.size());
  if (n > 0) s.size += static_cast<uint64_t>(n);
}

std::string path() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The directory found here is kept, and openLive() then uses the same one.
  if (s.dir.empty()) s.dir = stateDir();
  return livePath(s);
}

void setLimits(const Limits& limits) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.limits = limits;
}

void reset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.size = 0;
  s.dir.clear();
  s.broken = false;
  s.limits = Limits{};
}

}  // namespace orvik::sdk::impl::log
