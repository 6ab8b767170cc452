/*
 * Checks the SDK's settings store and password store by calling them in a temporary home directory
 * and then looking at what is on disk. A test sets up its TempHome first, writes through the
 * setters or puts a file there by hand, and compares the getters' answers with the file contents
 * and modes. Calling config::reset in the middle of a test drops the loaded state, so later reads
 * have to come from storage. Passwords go a separate way: into a file of their own, or into a
 * Secret Service reached over a private D-Bus daemon that the test starts and ends.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>

#include "sdk_impl.h"
#include "sdk_test_env.h"
#include "util.h"

namespace orvik::sdk {
namespace {

using impl::config::Json;
using test::TempHome;
using test::modeOf;
using test::slurp;
using test::spit;
namespace fs = std::filesystem;

TEST(ConfigStore, FreshStoreIsWrittenWithDefaultsAndOwnerOnlyMode) {
  TempHome home;
  impl::configInit();
  EXPECT_EQ(impl::configGetPath(), home.configFile());
  ASSERT_TRUE(fs::exists(home.configFile()));
  EXPECT_EQ(modeOf(home.configFile()), 0600u);
  EXPECT_EQ(modeOf(home.configDir()), 0700u);
  Json j = Json::parse(slurp(home.configFile()));
  EXPECT_EQ(j["connecttype"], "freerdp3");
  EXPECT_EQ(j["right_click_mode"], "long_press");
  EXPECT_EQ(j["long_press_delay"], 500);
  EXPECT_EQ(j["ignore_ssl"], false);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // default host open.
  EXPECT_TRUE(j["server"].get<std::string>().rfind("https://", 0) == 0);
  // Keys without a default are left out of the file altogether, not written as empty text or null.
  EXPECT_FALSE(j.contains("language"));
  EXPECT_FALSE(j.contains("password"));
  // Unset keys answer empty text or the caller's default.
  EXPECT_EQ(impl::configGetString("language"), "");
  EXPECT_TRUE(impl::configGetBool("no_such_flag", true));
  EXPECT_EQ(impl::configGetInt("no_such_int", 42), 42);
}

// Writes through the string, bool and bulk setters, saves, then resets, so that the answers below
// can come only from the file. The non-ASCII name also shows that UTF-8 text survives the round
// trip.
TEST(ConfigStore, ValuesSurviveASaveAndAFreshLoad) {
  TempHome home;
  impl::configInit();
  impl::configSetString("username", "张三");
  impl::configSetBool("autologin", true);
  // The bulk setter answers empty text on success and an error text otherwise. It merges: username
  // and autologin, set just before, must still be there after the reload.
  EXPECT_EQ(impl::configSetManyJson(R"({"long_press_delay": 750, "server": "https://10.0.0.1:8443/",
                                        "fullscreen": true, "language": "zh_TW"})"),
            "");
  EXPECT_EQ(impl::configSave(), "");
  impl::config::reset();  // as a new process would
  EXPECT_EQ(impl::configGetString("username"), "张三");
  // The defaults passed here and below differ from the stored values (false against true, 500
  // against 750), so a lost key cannot pass by falling back to its default.
  EXPECT_TRUE(impl::configGetBool("autologin", false));
  EXPECT_EQ(impl::configGetInt("long_press_delay", 500), 750);
  EXPECT_EQ(impl::configGetString("server"), "https://10.0.0.1:8443/");
  EXPECT_TRUE(impl::configGetBool("fullscreen", false));
  EXPECT_EQ(impl::configGetString("language"), "zh_TW");
  EXPECT_EQ(modeOf(home.configFile()), 0600u);
  // Nothing is left behind by the atomic replacement.
  for (auto& e : fs::directory_iterator(home.configDir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// Setters change only the state in memory; without configSave the file still holds the default
// server that configInit wrote.
TEST(ConfigStore, UnsavedChangesDoNotReachTheFile) {
  TempHome home;
  impl::configInit();
  impl::configSetString("server", "https://override.example");
  EXPECT_EQ(Json::parse(slurp(home.configFile()))["server"], impl::config::defaults()["server"]);
}

TEST(ConfigStore, UnknownKeysAreKeptAsTheyWere) {
  TempHome home;
  // The file has to exist before configInit runs, so that the store loads it and does not create a
  // fresh one.
  spit(home.configFile(), R"({"site_policy": {"kiosk": [1, 2, {"x": null}]}, "debug": true, "zz_note": "keep me"})");
  impl::configInit();
  EXPECT_TRUE(impl::configGetBool("debug", false));
  impl::configSetBool("debug", false);
  ASSERT_EQ(impl::configSave(), "");
  Json j = Json::parse(slurp(home.configFile()));
  // Both sides are parsed before comparing, so whitespace does not matter, but the nested array,
  // object and null must all come through the load and save.
  EXPECT_EQ(j["site_policy"], Json::parse(R"({"kiosk": [1, 2, {"x": null}]})"));
  EXPECT_EQ(j["zz_note"], "keep me");
  EXPECT_EQ(j["debug"], false);
  // An existing file is not filled up with defaults.
  EXPECT_FALSE(j.contains("connecttype"));
}

// The inputs cover an object cut off in the middle, valid JSON whose top level is an array or a
// string, and four bytes that are not valid UTF-8. All of them count as broken, because the store
// needs an object at the top.
TEST(ConfigStore, ABrokenFileIsMovedAsideAndDefaultsAreUsed) {
  for (std::string broken : {std::string("{\"server\": \"https://a\", "), std::string("[1, 2, 3]"),
                             std::string("\"just text\""), std::string("\xff\xfe{}", 4)}) {
    SCOPED_TRACE(broken);
    // A new home for each input keeps the count of moved files at exactly one per pass.
    TempHome home;
    spit(home.configFile(), broken);
    impl::configInit();
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(home.configDir()))
      if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) aside.push_back(e.path());
    // This has to be an ASSERT, since the next line indexes the first element.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0].string()), broken);  // kept byte for byte
    EXPECT_EQ(impl::configGetString("connecttype"), "freerdp3");
    EXPECT_TRUE(Json::parse(slurp(home.configFile())).is_object());
    EXPECT_NE(slurp(home.logFile()).find("moved to"), std::string::npos);
  }
}

// Values of the wrong JSON type are converted where that has a clear meaning, and otherwise give
// the caller's default.
TEST(ConfigStore, TypedReadsOfOddValues) {
  TempHome home;
  spit(home.configFile(), R"({"a": "true", "b": 0, "c": "maybe", "n": "640", "big": 99999999999,
                              "frac": 12.9, "obj": {"k": 1}, "num": 5, "nul": null})");
  struct Case { const char* key; bool dflt; bool want; };
  // The text "true" beats a default of false and the number 0 beats a default of true. "maybe" is
  // read with both defaults to show that it answers whichever was passed, and null behaves like a
  // missing key.
  for (auto c : {Case{"a", false, true}, Case{"b", true, false}, Case{"c", true, true}, Case{"c", false, false},
                 Case{"nul", true, true}}) {
    EXPECT_EQ(impl::configGetBool(c.key, c.dflt), c.want) << c.key;
  }
  EXPECT_EQ(impl::configGetInt("n", 1), 640);
  // 99999999999 does not fit a 32-bit int, so the read stops at the largest value, 2147483647, and
  // does not wrap around.
  EXPECT_EQ(impl::configGetInt("big", 1), 2147483647);
  // The fraction is cut off, not rounded: 12.9 gives 12.
  EXPECT_EQ(impl::configGetInt("frac", 1), 12);
  EXPECT_EQ(impl::configGetInt("c", 7), 7);
  // Text reads never fail on type: the number 5 becomes "5", an object becomes its compact JSON,
  // and null becomes empty text.
  EXPECT_EQ(impl::configGetString("num"), "5");
  EXPECT_EQ(impl::configGetString("obj"), R"({"k":1})");
  EXPECT_EQ(impl::configGetString("nul"), "");
}

TEST(ConfigStore, SetManyRefusesWhatIsNotAnObjectAndChangesNothing) {
  TempHome home;
  impl::configInit();
  for (const char* bad : {"", "not json", "[1]", "\"x\"", "{\"a\": 1"}) {
    // Only a non-empty answer is required, so the wording of the error can change without breaking
    // this test.
    EXPECT_NE(impl::configSetManyJson(bad), "") << bad;
  }
  EXPECT_EQ(impl::configGetString("connecttype"), "freerdp3");
  // null unsets a key.
  EXPECT_EQ(impl::configSetManyJson(R"({"connecttype": null})"), "");
  // An unset key answers empty text, not the built-in default "freerdp3"; defaults are not
  // consulted again after the store has been filled.
  EXPECT_EQ(impl::configGetString("connecttype"), "");
}

TEST(ConfigStore, AnEmptyKeyIsRefusedNotReportedAsStored) {
  TempHome home;
  impl::configInit();
  // The single-key setters have no error text to return, so they report an empty key by throwing,
  // while the bulk setter answers with a message.
  EXPECT_THROW(impl::configSetString("", "value"), std::invalid_argument);
  EXPECT_THROW(impl::configSetBool("", true), std::invalid_argument);
  // A bulk write holding one empty key stores none of its keys.
  EXPECT_NE(impl::configSetManyJson(R"({"username": "kept-out", "": 1})"), "");
  // username stands before the empty key in the text, so a writer that stored keys as it went
  // would already have kept it. The keys must be checked before the first one is stored.
  EXPECT_EQ(impl::configGetString("username"), "");
  ASSERT_EQ(impl::configSave(), "");
  EXPECT_FALSE(Json::parse(slurp(home.configFile())).contains(""));
}

TEST(ConfigStore, LooseModesOfAnExistingFolderAndFileAreTightened) {
  TempHome home;
  // The file is written first and then loosened, so the modes 0755 and 0644 are surely in place
  // when configInit meets them.
  spit(home.configFile(), R"({"username": "kept"})");
  ::chmod(home.configDir().c_str(), 0755);
  ::chmod(home.configFile().c_str(), 0644);
  impl::configInit();  // a read alone, no save
  EXPECT_EQ(modeOf(home.configDir()), 0700u);
  EXPECT_EQ(modeOf(home.configFile()), 0600u);
  EXPECT_EQ(impl::configGetString("username"), "kept");
  // Only the SDK's own folder: its parent is the user's.
  EXPECT_EQ(modeOf(home.root() + "/config"), modeOf(home.root() + "/state"));
}

// Stores three different passwords by three routes: the dedicated setter, the plain string setter
// and the bulk setter. Each must end up in the password store, and the getter must answer the
// latest one. Distinct values show which route leaked if the search below finds one.
TEST(PasswordStore, ThePasswordNeverReachesTheConfigurationFileOrTheLog) {
  TempHome home;
  impl::configInit();
  // Set before the first password is stored, so that what the calls log at this level is on disk
  // when the files are searched.
  impl::log::setLevel(4);
  const std::string first = "Pa55-first-9f3b", second = "Pa55-second-77ac", third = "Pa55-third-0c1d";
  EXPECT_EQ(impl::configSetPassword(first), "");
  EXPECT_EQ(impl::configGetPassword(), first);
  impl::configSetString("password", second);
  EXPECT_EQ(impl::configGetPassword(), second);
  EXPECT_EQ(impl::configGetString("password"), second);
  EXPECT_EQ(impl::configSetManyJson("{\"password\": \"" + third + "\", \"save_password\": true}"), "");
  EXPECT_EQ(impl::configGetPassword(), third);
  EXPECT_EQ(impl::configSave(), "");

  // Joins the contents of all regular files below the home, so a password left in a file nobody
  // thought of is found too.
  std::string everything;
  for (auto& e : fs::recursive_directory_iterator(home.root()))
    if (e.is_regular_file()) everything += slurp(e.path().string());
  for (const auto& pw : {first, second, third}) EXPECT_EQ(everything.find(pw), std::string::npos) << pw;
  EXPECT_FALSE(Json::parse(slurp(home.configFile())).contains("password"));

  std::string enc = impl::secret::filePath();
  ASSERT_TRUE(fs::exists(enc));
  EXPECT_EQ(modeOf(enc), 0600u);

  // A fresh process reads it back; an empty password forgets it.
  impl::config::reset();
  EXPECT_EQ(impl::configGetPassword(), third);
  // Empty text under the key "password" deletes the stored password together with its file, rather
  // than storing an empty one.
  impl::configSetString("password", "");
  EXPECT_EQ(impl::configGetPassword(), "");
  EXPECT_FALSE(fs::exists(enc));
}

TEST(PasswordStore, APasswordWrittenIntoTheFileByHandMovesOut) {
  TempHome home;
  spit(home.configFile(), R"({"username": "test", "password": "hand-written-secret"})");
  impl::configInit();
  EXPECT_EQ(impl::configGetPassword(), "hand-written-secret");
  // The test never calls configSave, so loading alone must have rewritten the file without the
  // password. The neighbouring username has to survive that rewrite.
  std::string file = slurp(home.configFile());
  EXPECT_EQ(file.find("hand-written-secret"), std::string::npos);
  EXPECT_EQ(Json::parse(file)["username"], "test");
}

TEST(PasswordStore, LooseModesOfAnExistingPasswordFileAreTightenedOnRead) {
  TempHome home;
  // No configInit comes first: storing a password has to work, and create its file, without it.
  ASSERT_EQ(impl::configSetPassword("kept-secret-41d0"), "");
  std::string enc = impl::secret::filePath();
  ASSERT_TRUE(fs::exists(enc));
  ::chmod(enc.c_str(), 0644);
  ::chmod(home.configDir().c_str(), 0755);
  EXPECT_EQ(impl::secret::loadPassword(), "kept-secret-41d0");  // a read alone
  EXPECT_EQ(modeOf(enc), 0600u);
  EXPECT_EQ(modeOf(home.configDir()), 0700u);
}

TEST(PasswordStore, AnAlteredOrForeignFileGivesNoPasswordAndNoCrash) {
  TempHome home;
  ASSERT_EQ(impl::configSetPassword("original-secret"), "");
  std::string enc = impl::secret::filePath();
  std::string blob = slurp(enc);
  // The variants are the real blob with the lowest bit of its last byte flipped (same length, one
  // bit wrong), its first 20 bytes, a short text, and an empty file. Each must read as no
  // password, without an exception.
  for (std::string bad : {blob.substr(0, blob.size() - 1) + char(blob.back() ^ 1), blob.substr(0, 20),
                          std::string("ORVKPW1\n"), std::string()}) {
    spit(enc, bad);
    EXPECT_EQ(impl::configGetPassword(), "");
  }
}

// A session bus of the test's own, so that no test meets the user's keyring.
class PrivateBus {
 public:
  // Starts dbus-daemon on a socket inside the temporary home and publishes its address only once
  // the socket exists. Callers must check up(), because the daemon may be missing or fail to
  // start.
  explicit PrivateBus(const TempHome& home) : socket_(home.root() + "/bus") {
    std::string conf = home.root() + "/bus.conf";
    spit(conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig><type>session</type>"
               "<listen>unix:path=" + socket_ + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>");
    pid_ = fork();
    if (pid_ == 0) {
      // With --nofork the daemon keeps the pid that fork returned, which the destructor needs to
      // signal it and wait for it.
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf).c_str(), "--nofork", nullptr);
      // Reached only when exec fails. _exit skips the exit handlers and buffered output that the
      // child inherited from the test process.
      _exit(127);
    }
    // Polls up to 100 times at 20 ms, so a daemon that never comes up costs about two seconds.
    for (int i = 0; i < 100 && !fs::exists(socket_); ++i) usleep(20000);
    if (up()) setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_).c_str(), 1);
  }
  ~PrivateBus() {
    kill(pid_, SIGTERM);
    // Waiting reaps the child, including one whose exec failed and which has already ended.
    waitpid(pid_, nullptr, 0);
  }
  bool up() const { return fs::exists(socket_); }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

TEST(PasswordStore, ABusWithoutASecretServiceFallsBackToTheFileQuickly) {
  TempHome home;
  // Declared after home, so it is destroyed first and the daemon ends before its directory's owner
  // does.
  PrivateBus bus(home);
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon did not start";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(impl::configSetPassword("bus-fallback-secret"), "");
  EXPECT_EQ(impl::configGetPassword(), "bus-fallback-secret");
  auto took = std::chrono::steady_clock::now() - t0;
  // The limit covers both the store and the read, so neither may sit out a long D-Bus timeout.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(fs::exists(impl::secret::filePath()));
  EXPECT_NE(slurp(home.logFile()).find("Secret Service unavailable"), std::string::npos);
}

// Asks the bus whether the name has an owner, which does not start the service as a call to it
// might. gdbus prints "(true,)" or "(false,)"; if it fails, the output is empty and the answer is
// false.
bool secretServiceOnBus() {
  FILE* p = popen("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                  "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null", "r");
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return std::string(buf, n).find("true") != std::string::npos;
}

TEST(PasswordStore, AnsweringSecretServiceHoldsThePasswordAndNoFileDoes) {
  TempHome home;
  if (system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnome-keyring is not installed";
  PrivateBus bus(home);
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon did not start";
  // gnome-keyring keeps its files under XDG_DATA_HOME, so this puts them inside the home, where
  // the search at the end covers them.
  setenv("XDG_DATA_HOME", (home.root() + "/data").c_str(), 1);
  // Stale fallback file from a time without a keyring: it must not survive.
  ASSERT_EQ(unsetenv("DBUS_SESSION_BUS_ADDRESS"), 0);
  ASSERT_EQ(impl::configSetPassword("old-file-secret"), "");
  ASSERT_TRUE(fs::exists(impl::secret::filePath()));
  // Must be set again before the fork, because the keyring daemon inherits the environment and
  // finds the private bus through it.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.root() + "/bus").c_str(), 1);

  int in[2];
  ASSERT_EQ(pipe(in), 0);
  pid_t keyring = fork();
  if (keyring == 0) {
    dup2(in[0], 0);
    // The child has to close its copy of the write end; otherwise it would never see end of file
    // on its own standard input.
    close(in[1]);
    execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock", nullptr);
    _exit(127);
  }
  close(in[0]);
  // With --unlock the daemon reads the keyring password from standard input up to end of file, so
  // 16 bytes go in without a newline and the close below ends them.
  ASSERT_EQ(write(in[1], "keyring-login-pw", 16), 16);
  close(in[1]);
  bool ready = false;
  for (int i = 0; i < 100 && !(ready = secretServiceOnBus()); ++i) usleep(50000);
  if (!ready) {
    kill(keyring, SIGTERM);
    waitpid(keyring, nullptr, 0);
    GTEST_SKIP() << "gnome-keyring-daemon did not come up on the private bus";
  }
  // The first password was stored with no bus address set, so what was learned about the service
  // then must be dropped before the next call.
  impl::secret::resetServiceProbe();

  // The checks from here on use EXPECT, so a failed one still reaches the kill and waitpid at the
  // end.
  EXPECT_EQ(impl::configSetPassword("keyring-secret-4411"), "");
  EXPECT_FALSE(fs::exists(impl::secret::filePath()));
  EXPECT_EQ(impl::configGetPassword(), "keyring-secret-4411");
  impl::config::reset();
  EXPECT_EQ(impl::configGetPassword(), "keyring-secret-4411");
  std::string everything;
  for (auto& e : fs::recursive_directory_iterator(home.root()))
    if (e.is_regular_file()) everything += slurp(e.path().string());
  EXPECT_EQ(everything.find("keyring-secret-4411"), std::string::npos);  // the keyring file is encrypted too
  EXPECT_EQ(impl::configSetPassword(""), "");
  EXPECT_EQ(impl::configGetPassword(), "");
  // The log spans the whole test, so the first store, made without a bus address, must not have
  // written this line either.
  EXPECT_EQ(slurp(home.logFile()).find("Secret Service unavailable"), std::string::npos);

  kill(keyring, SIGTERM);
  waitpid(keyring, nullptr, 0);
}

}  // namespace
}  // namespace orvik::sdk
