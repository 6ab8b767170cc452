/*
 * Captures standard output to check that the shared LogService writes one prefixed line per call
 * at all levels, and that a burst of lines arrives complete once the print queue is flushed.
 */
#include <gtest/gtest.h>
#include <orvik_log/log_service.h>
#include <toolkit/debug_print.h>

#include <stdexcept>

using orvik_log::LogService;

TEST(StreamingLog, EveryLevelWritesTheNotInitialisedLine) {
  testing::internal::CaptureStdout();
  auto& log = LogService::instance();
  log.debug("d");
  log.info("i");
  log.warn("w");
  // The exception is accepted but leaves no trace in the expected line.
  log.error("e", std::make_exception_ptr(std::runtime_error("not written")));
  log._log(orvik_log::Level::debug, "direct");
  // Lines are queued, so they have to be flushed before the capture is read.
  toolkit::flushDebugPrint();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Log service not initialized: d\n"
            "Log service not initialized: i\n"
            "Log service not initialized: w\n"
            "Log service not initialized: e\n"
            "Log service not initialized: direct\n");
  EXPECT_EQ(&LogService::instance(), &log);
}

TEST(StreamingLog, ABurstIsQueuedNotDropped) {
  testing::internal::CaptureStdout();
  std::string line(1000, 'x');
  for (int i = 0; i < 40; ++i) LogService::instance().info(line);
  toolkit::flushDebugPrint();
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40);
}
