// Binding the bridge, which happens once per process, so each case runs the
// probe in a process of its own: which library is found where, what a wrong
// content hash or a missing entry point leaves behind, and how the bridge
// reads every kind of result block the (fake) library can send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "sdk_test_support.h"

using orvik_sdk::test::DevServer;
using orvik_sdk::test::makeTempDir;
using orvik_sdk::test::runProcess;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

const std::string kProbe = ORVIK_SDK_PROBE;
// Each fake variant has a directory of its own here, and the file in it keeps the name
// liborvik_sdk.so, so a case picks its variant by directory alone.
const std::string kFakes = ORVIK_SDK_FAKES;

// lines holds the first line of each named outcome, out the whole output. The cases read lines
// with operator[], so a name the probe never printed reads as an empty string and fails its
// matcher instead of throwing.
struct ProbeRun {
  int status;
  std::map<std::string, std::string> lines;
  std::string out;
};

// Runs the probe under a new home directory and splits what it printed into outcomes. env is taken
// by value, because the defaults are added to the case's own settings.
ProbeRun probe(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env,
               const std::string& program = kProbe) {
  const std::string home = makeTempDir("probe");
  // emplace leaves an existing key alone, so whatever the case passed wins over the defaults from
  // here on. With plain assignment, a case's ORVIK_SDK_LIB_DIR or LD_LIBRARY_PATH would be lost.
  env.emplace("HOME", home);
  env.emplace("XDG_CONFIG_HOME", home + "/config");
  env.emplace("XDG_STATE_HOME", home + "/state");
  env.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.emplace("ORVIK_SDK_LIB_DIR", std::nullopt);
  env.emplace("LD_LIBRARY_PATH", std::nullopt);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(argv, env);
  ProbeRun run{r.status, {}, r.out};
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // The split is at the first ": ", so "first: StateError: x" is filed under "first" as
    // "StateError: x". A repeated name keeps its last value, and the further lines of a long
    // outcome do not join the first one.
    const auto colon = line.find(": ");
    if (colon != std::string::npos) run.lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return run;
}

// A file that cannot be opened reads as an empty string, so a log that was never written fails the
// comparison rather than the read.
std::string readLog(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SdkBridgeInit, WrappersBeforeBindingThrowTheStateError) {
  auto run = probe({"before_init"}, {});
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* name : {"configGetBool", "apiTestConnection", "executeInitializers"}) {
    EXPECT_THAT(run.lines[name], AllOf(StartsWith("StateError:"), HasSubstr("has not been initialised"),
                                       HasSubstr("ensureInitialized")))
        << name;
  }
  // The probe prints this after the three refused calls, so it also shows that calling a wrapper
  // too early does not bind the library as a side effect.
  EXPECT_EQ(run.lines["bound"], "no");
}

TEST(SdkBridgeInit, AContentHashMismatchLeavesTheBridgeUnboundForGood) {
  const std::string log = makeTempDir("fakelog") + "/calls";
  // This fake reports the table's hash plus one. It logs each entry point it is called through,
  // which is how the order of the binding steps can be checked at the end.
  auto run = probe({"init_twice"}, {{"ORVIK_SDK_LIB_DIR", kFakes + "/fake_wronghash"}, {"FAKE_SDK_LOG", log}});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.lines["first"], AllOf(StartsWith("StateError:"), HasSubstr("content hash mismatch"),
                                        HasSubstr("rebuilt together")));
  // Both values are given, and they differ by the fake's one.
  EXPECT_THAT(run.lines["first"], testing::ContainsRegex("built with 0x[0-9a-f]{8}, the library reports 0x[0-9a-f]{8}"));
  EXPECT_EQ(run.lines["second"], run.lines["first"]);
  // Equal texts could also come from a second attempt that failed in the same way. The probe
  // compares the exception_ptr values, so "yes" means that the stored failure was handed out
  // again.
  EXPECT_EQ(run.lines["same_error"], "yes");
  EXPECT_THAT(run.lines["configGetPath"], HasSubstr("has not been initialised"));
  // Opened once, asked for its hash once, handed nothing.
  EXPECT_EQ(readLog(log), "load\nhash\n");
}

// The fake is built without orvik_sdk_init_host_api. The hash matches here, so the binding gets
// past that check and fails on the lookup; the message has to name both the symbol and the file.
TEST(SdkBridgeInit, AMissingEntryPointFailsTheBinding) {
  auto run = probe({"init_twice"}, {{"ORVIK_SDK_LIB_DIR", kFakes + "/fake_nohostapi"}});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.lines["first"], AllOf(StartsWith("ArgumentError:"), HasSubstr("orvik_sdk_init_host_api"),
                                        HasSubstr("may not have been loaded correctly"),
                                        HasSubstr(kFakes + "/fake_nohostapi/liborvik_sdk.so")));
  // Searched in the whole output, since lines["first"] holds only the first line of an outcome
  // that runs over several.
  EXPECT_THAT(run.out, HasSubstr("Stack trace"));
  EXPECT_THAT(run.lines["configGetPath"], HasSubstr("has not been initialised"));
}

// A missing orvik_sdk_call_sync shows up only when something is dispatched through it, and initApp
// is the first to do so. By then the binding is complete, so the initialisation fails while the
// state stays set.
TEST(SdkBridgeInit, AFailingInitAppFailsTheInitButLeavesTheBridgeBound) {
  auto run = probe({"init_twice"}, {{"ORVIK_SDK_LIB_DIR", kFakes + "/fake_nocallsync"}});
  ASSERT_EQ(run.status, 0) << run.out;
  // The dispatch's own failure is wrapped, with what went wrong and where.
  EXPECT_THAT(run.lines["first"], StartsWith("NativeFailure: EXECUTE_SYNC_ABORT entry point orvik_sdk_call_sync not found"));
  EXPECT_EQ(run.lines["same_error"], "yes");
  // The probe prints "binding" only when state() is not null, so the presence of this line is
  // itself the evidence that the bridge is bound.
  EXPECT_THAT(run.lines["binding"], StartsWith("opened by path " + kFakes + "/fake_nocallsync/"));
  // Bound: wrappers reach the library (and meet the same missing entry point).
  EXPECT_THAT(run.lines["configGetPath"], StartsWith("NativeFailure: EXECUTE_SYNC_ABORT entry point"));
}

TEST(SdkBridgeInit, TheLoadersRefusalEndsTheBindingWithItsMessage) {
  const std::string dir = makeTempDir("broken");
  // The file exists but does not begin as an ELF file, so the search by path settles on it and the
  // loader then rejects it. The temporary stream is closed at the end of the statement, which puts
  // the bytes in place before the probe starts.
  std::ofstream(dir + "/liborvik_sdk.so") << std::string(200, '#');
  auto run = probe({"init_twice"}, {{"ORVIK_SDK_LIB_DIR", dir}});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.lines["first"], AllOf(StartsWith("Exception: cannot open " + dir + "/liborvik_sdk.so: "),
                                        HasSubstr("ELF")));
  EXPECT_THAT(run.lines["configGetPath"], HasSubstr("has not been initialised"));
}

TEST(SdkBridgeInit, TheReleaseDirectoryBesideTheExecutableComesBeforeTheLoader) {
  const std::string dir = makeTempDir("bundle");
  // The release directory is the lib directory beside the running program, so the probe itself has
  // to be copied next to a library of its own.
  fs::copy_file(kProbe, dir + "/probe");
  fs::permissions(dir + "/probe", fs::perms::owner_all);
  fs::create_directory(dir + "/lib");
  fs::copy_file(kFakes + "/fake_canned/liborvik_sdk.so", dir + "/lib/liborvik_sdk.so");
  auto run = probe({"init_twice"}, {}, dir + "/probe");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.lines["first"], "ok");
  EXPECT_EQ(run.lines["binding"], "opened by path " + dir + "/lib/liborvik_sdk.so (release directory)");
}

// A directory without the library is passed over and the search goes on, unlike a library that is
// there but cannot be opened, which ends the binding. The description keeps a note of the path
// that was passed over.
TEST(SdkBridgeInit, WithoutALibraryInTheDirectoryTheLoaderFindsItByName) {
  // The loader's own search path finds the fake one...
  auto fake = probe({"init_twice"}, {{"ORVIK_SDK_LIB_DIR", "/nonexistent-orvik"},
                                      {"LD_LIBRARY_PATH", kFakes + "/fake_canned"}});
  ASSERT_EQ(fake.status, 0) << fake.out;
  EXPECT_EQ(fake.lines["first"], "ok");
  EXPECT_THAT(fake.lines["binding"],
              AllOf(StartsWith("opened by name liborvik_sdk.so through the dynamic loader"),
                    HasSubstr("/nonexistent-orvik/liborvik_sdk.so (directory from ORVIK_SDK_LIB_DIR) does not exist"),
                    HasSubstr("loaded from " + kFakes + "/fake_canned/liborvik_sdk.so")));

  // ...and so the real library, with no directory named and none beside the program.
  auto real = probe({"init_twice"}, {{"LD_LIBRARY_PATH", ORVIK_APP_DIR "/lib"}});
  ASSERT_EQ(real.status, 0) << real.out;
  EXPECT_EQ(real.lines["first"], "ok");
  EXPECT_THAT(real.lines["binding"], AllOf(HasSubstr("(release directory) does not exist"),
                                           HasSubstr("loaded from " ORVIK_APP_DIR "/lib/liborvik_sdk.so")));
  // An absolute path can only come from the real library: the canned fake answers configGetPath
  // with an unknown action.
  EXPECT_THAT(real.lines["configGetPath"], StartsWith("ok /"));
}

TEST(SdkBridgeInit, EveryKindOfResultBlockIsReadAsTheTableSays) {
  auto run = probe({"canned"}, {{"ORVIK_SDK_LIB_DIR", kFakes + "/fake_canned"}});
  ASSERT_EQ(run.status, 0) << run.out;
  // The outcomes follow from the fake's bytes. configGetPassword gets {0, 5, 0, 0, 0, 'a'}:
  // success, a text of five bytes, but only one byte present, hence truncated. apiIsInitialized
  // gets {0, 1, 0xFF}: the flag is complete after two bytes and one is left over.
  const std::map<std::string, std::string> expected = {
      {"init", "ok"},
      {"configGetBool", "ok true"},
      {"configGetString", "DecodeError: malformed UTF-8"},
      {"apiGetToken", "Exception: an error message arrived for a function without an error decoder: [01 ab cd]"},
      {"apiGetBaseUrl", "StreamClosedError:"},
      {"configGetPath", "Exception: Unsupported message (action=9)"},
      {"configGetPassword", "DecodeError: truncated"},
      {"apiIsInitialized", "DecodeError: 1 unexpected byte"},
      {"systemDecodeVmName", "ok \xE5\x8A\x9E"},
      {"apiGetVmList", "DecodeError: malformed UTF-8"},
      {"apiTestConnection", "NativeFailure: fake async failure"},
      {"apiGetDomainList", "ok []"},  // the first answer wins; the port is gone for the second
      {"apiQrGenerate", "Exception: an error message arrived for a function without an error decoder: [01 07]"},
      {"apiQrStatus", "Exception: future did not settle in time"},  // no reply: no time limit either
      {"open_ports", "1"},  // only the never-answered call's
  };
  for (const auto& [name, want] : expected) EXPECT_THAT(run.lines[name], StartsWith(want)) << name;
}

TEST(SdkBridgeInit, AProcessEndsPromptlyWithACallStillRunning) {
  if (!DevServer::built()) GTEST_SKIP() << "orvik-devserver is not built (" << DevServer::binary() << ")";
  DevServer server;
  // The reply is held back for 15 seconds, well past the 8 seconds allowed below, so a process
  // that waited for it on the way out would miss the limit.
  server.control("POST", "/control/script", R"({"path": "/api/v1/ping", "delayMs": 15000})");
  const auto start = std::chrono::steady_clock::now();
  auto run = probe({"pending_exit", server.url(), server.caFile()},
                   {{"ORVIK_SDK_LIB_DIR", ORVIK_APP_DIR "/lib"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.lines["init"], "ok");
  // Without this the time limit would prove nothing: a call that had already settled leaves
  // nothing to hold the process up.
  EXPECT_EQ(run.lines["leaving"], "pending");
  EXPECT_LT(took, std::chrono::seconds(8));
}
