/*
 * Sends standard output into a temporary file so a test can read back what was printed, and turns
 * a task's exception into text. The constructor points descriptor 1 at the file and the destructor
 * points it back; in between, text() rereads the whole file, lines() splits that and logLines()
 * filters the split. The debug printer and stdio are flushed before each swap and each read, or
 * buffered output would land on the wrong side.
 */
#include "stream_test_support.h"

#include <toolkit/debug_print.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace streamtest {

LogCapture::LogCapture() {
  toolkit::flushDebugPrint();
  std::fflush(stdout);
  char tmpl[] = "/tmp/orvik-stream-log-XXXXXX";
  _fd = mkstemp(tmpl);
  if (_fd < 0) throw std::runtime_error("mkstemp");
  _path = tmpl;
  _saved = dup(STDOUT_FILENO);
  dup2(_fd, STDOUT_FILENO);
}

LogCapture::~LogCapture() {
  toolkit::flushDebugPrint();
  std::fflush(stdout);
  dup2(_saved, STDOUT_FILENO);
  close(_saved);
  close(_fd);
  unlink(_path.c_str());
}

std::string LogCapture::text() {
  toolkit::flushDebugPrint();
  std::fflush(stdout);
  std::ifstream in(_path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> LogCapture::lines() {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::logLines() {
  static const std::string prefix = "Log service not initialized: ";
  std::vector<std::string> out;
  // Searching backwards from position 0 can match only at the start of the line, so a line that
  // merely mentions the prefix further in is dropped.
  for (auto& l : lines())
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

std::string failureOf(toolkit::Task<void>& task, int timeoutMs) {
  if (!finish(task, timeoutMs)) return "(not finished)";
  std::string text;
  // The task has ended, so awaiting it does not suspend.
  auto read = [](toolkit::Task<void>& t, std::string& out) -> toolkit::Task<void> {
    try {
      co_await t;
    } catch (const std::exception& e) {
      out = e.what();
    }
  }(task, text);
  return text;
}

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace streamtest
