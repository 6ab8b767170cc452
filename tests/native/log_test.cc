/*
 * Drives the SDK log through its free functions, then reads the files left on disk to check
 * filtering, modes, escaping, rotation and concurrent writes. Each test creates its TempHome
 * first, because the log lives in that home's state/orvik folder, and then calls logInit with the
 * level it needs. Tests that need small limits set them before logInit.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "sdk_impl.h"
#include "sdk_test_env.h"

namespace orvik::sdk {
namespace {

using test::TempHome;
using test::modeOf;
using test::slurp;
namespace fs = std::filesystem;

// The newline that ends the text adds no empty last element, so the size equals the number of log
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(SdkLog, LinesCarryLevelAndTargetAndObeyTheLevel) {
  TempHome home;
  // Higher numbers are more detailed, and a message passes when its number is not above the
  // current level: at 2, info (2) and error (0) are kept and debug (3) is dropped.
  impl::logInit(2);
  impl::logWrite(3, "vm", "dropped debug line");
  impl::logWrite(2, "vm", "kept info line");
  impl::logWrite(0, "login", "kept error line");
  impl::logSetLevel(3);
  impl::logWrite(3, "network", "debug after raising");
  impl::logSetLevel(0);
  impl::logWrite(1, "system", "warning while off");
  std::string text = slurp(home.logFile());
  EXPECT_EQ(text.find("dropped debug line"), std::string::npos);
  EXPECT_EQ(text.find("warning while off"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z INFO \[vm\] kept info line)")));
  EXPECT_NE(text.find("ERROR [login] kept error line"), std::string::npos);
  EXPECT_NE(text.find("DEBUG [network] debug after raising"), std::string::npos);
  EXPECT_EQ(modeOf(home.logFile()), 0600u);
}

TEST(SdkLog, LooseModesOfAnExistingFolderAndFileAreTightened) {
  TempHome home;
  std::string dir = home.root() + "/state/orvik";
  // Old content is planted so that tightening the modes by replacing the file would be noticed.
  test::spit(home.logFile(), "2026-01-01T00:00:00.000Z INFO [vm] an older line\n");
  ::chmod(dir.c_str(), 0755);
  ::chmod(home.logFile().c_str(), 0644);
  impl::logInit(2);
  impl::logWrite(2, "vm", "a new line");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(home.logFile()), 0600u);
  EXPECT_NE(slurp(home.logFile()).find("an older line"), std::string::npos);
}

TEST(SdkLog, AMessageCannotForgeALineOfItsOwn) {
  TempHome home;
  impl::logInit(3);
  impl::logWrite(2, "vm\nERROR [login]", "first\n2026-01-01T00:00:00.000Z ERROR [login] forged\r\x1b[31m");
  auto ls = lines(slurp(home.logFile()));
  // Written raw, the newlines in the target and the message would make four lines with logInit's.
  // The assertion also guards the ls[1] accesses below.
  ASSERT_EQ(ls.size(), 2u);  // logInit's own line and this one
  EXPECT_NE(ls[1].find("first\\n2026"), std::string::npos);
  EXPECT_NE(ls[1].find("\\x1b[31m"), std::string::npos);
}

TEST(SdkLog, RotationKeepsTheFilesWithinTheirBound) {
  TempHome home;
  // The limits are bytes per file and the number of older files kept, so at most 3 * 4096 = 12288
  // bytes remain. The 400 messages total about 35000 bytes, which forces the oldest out.
  impl::log::setLimits({4096, 2});
  impl::logInit(3);
  for (int i = 0; i < 400; ++i) impl::logWrite(2, "vm", "line " + std::to_string(i) + std::string(80, 'x'));
  std::string dir = home.root() + "/state/orvik";
  EXPECT_LE(fs::file_size(dir + "/orvik.log"), 4096u);
  EXPECT_LE(fs::file_size(dir + "/orvik.log.1"), 4096u);
  EXPECT_LE(fs::file_size(dir + "/orvik.log.2"), 4096u);
  EXPECT_FALSE(fs::exists(dir + "/orvik.log.3"));
  // The newest line is in the live file, the oldest are gone.
  std::string live = slurp(dir + "/orvik.log");
  EXPECT_NE(live.find("line 399x"), std::string::npos);
  EXPECT_EQ((slurp(dir + "/orvik.log.2") + slurp(dir + "/orvik.log.1") + live).find("line 0x"), std::string::npos);
}

TEST(SdkLog, OneHugeMessageDoesNotGrowTheFilePastTheBound) {
  TempHome home;
  impl::log::setLimits({4096, 1});
  impl::logInit(3);
  // Rotation alone cannot help here, since this message would overflow even a fresh file.
  impl::logWrite(2, "vm", std::string(100000, 'y'));
  EXPECT_LE(fs::file_size(home.logFile()), 4096u);
}

TEST(SdkLog, ManyThreadsWriteWholeLines) {
  TempHome home;
  impl::log::setLimits({64 * 1024, 3});
  impl::logInit(3);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      // The 8 * 400 = 3200 lines exceed one 64 KiB file, so rotation happens among the concurrent
      // writes. The thread number is captured by value because the loop changes it.
      for (int i = 0; i < 400; ++i)
        impl::logWrite(2, "t" + std::to_string(t), "message " + std::to_string(i) + " end");
    });
  for (auto& t : ts) t.join();
  // The tail of a torn line would lack the timestamp, level and target, and so fail to match.
  std::regex whole(R"(^\S+ (INFO|ERROR|WARN|DEBUG|TRACE) \[[a-z0-9]+\] .*$)");
  std::string dir = home.root() + "/state/orvik";
  size_t count = 0;
  for (const char* f : {"/orvik.log", "/orvik.log.1", "/orvik.log.2", "/orvik.log.3"}) {
    if (!fs::exists(dir + f)) continue;
    EXPECT_LE(fs::file_size(dir + f), 64u * 1024u);
    for (auto& l : lines(slurp(dir + f))) {
      EXPECT_TRUE(std::regex_match(l, whole)) << l;
      ++count;
    }
  }
  // Without this, an empty log would pass the loop above unchecked.
  EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace orvik::sdk
