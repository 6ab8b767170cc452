#pragma once
// Helpers of the streaming tests: waiting on the loop, and the lines the
// streaming logger writes.

#include <gtest/gtest.h>
#include <toolkit/future.h>
#include <toolkit/main_loop.h>
#include <toolkit/task.h>

#include <optional>
#include <string>
#include <vector>

namespace streamtest {

// Everything written to standard output while it lives (the streaming
// logger's debug console).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text();
  std::vector<std::string> lines();
  bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
  // Lines of the streaming logger, without its prefix.
  std::vector<std::string> logLines();

 private:
  int _saved = -1;
  int _fd = -1;
  std::string _path;
};

// Runs the loop until the task ends (or timeoutMs); true when it ended.
template <class T>
bool finish(const toolkit::Task<T>& task, int timeoutMs = 15000) {
  return toolkit::runLoopUntil([&] { return task.done(); }, timeoutMs);
}

// The text of the failure the task ended with, "" when it succeeded, and
// "(not finished)" when it did not end in time.
std::string failureOf(toolkit::Task<void>& task, int timeoutMs = 15000);

double nowMs();

// The failure text of a row of the error table: `expected` exactly, or,
// when `prefix`, beginning with it and saying more (an operating-system detail).
inline void expectFailureText(const std::string& failure, const std::string& expected, bool prefix) {
  if (prefix) {
    EXPECT_EQ(failure.rfind(expected, 0), 0u) << failure;
    EXPECT_GT(failure.size(), expected.size()) << failure;
  } else {
    EXPECT_EQ(failure, expected);
  }
}

}  // namespace streamtest
