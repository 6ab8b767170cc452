/*
 * Gives the settings tests a view of the saved configuration on disk, a way to make saves fail,
 * and a fake client program. The configuration path is asked from the SDK on each use, so reading
 * the file and blocking its saves act on the same place. The fake client talks to its object only
 * through files in a temporary folder: the script writes a record of its start and the accessors
 * read it back. A test therefore waits for started() before it looks at the arguments or the
 * environment.
 */
#include "settings_support.h"

#include <orvik_sdk/api/config.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <toolkit/main_loop.h>

#include <cstdlib>
#include <fstream>

#include "devserver_harness.h"

namespace fs = std::filesystem;

namespace settingstest {

namespace {
// A file that is missing gives an empty string, which args() and ~FakeClient() take to mean that
// the client never ran.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

fs::path configFile() { return fs::path(orvik_sdk::configGetPath()); }

Json onDisk() {
  // With exceptions switched off, bad JSON comes back as a discarded value; the test is marked
  // failed and goes on.
  auto j = Json::parse(slurp(configFile()), nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "the configuration file is no JSON";
  return j;
}

// A read-only folder stops a save for a user, not for root (as tests in
// containers run): there the file's place is taken by a folder, over which no
// file can be renamed.
ReadOnlyConfig::ReadOnlyConfig() {
  const fs::path file = configFile();
  if (::geteuid() == 0) {
    fs::rename(file, file.string() + ".aside");
    fs::create_directories(file / "in-the-way");
  }
  ::chmod(file.parent_path().c_str(), 0500);
}

ReadOnlyConfig::~ReadOnlyConfig() {
  const fs::path file = configFile();
  ::chmod(file.parent_path().c_str(), 0700);
  if (::geteuid() == 0) {
    // The folder has to go first, because a file cannot be renamed onto a folder.
    fs::remove_all(file);
    fs::rename(file.string() + ".aside", file);
  }
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) { return toolkit::runLoopUntil(pred, timeoutMs); }

FakeClient::FakeClient() : _dir(devtest::makeTempDir()) {
  std::ofstream script(_dir + "/client");
  // The count is written after the environment, the pid and the arguments, so its file marks those
  // as complete. The last exec keeps the recorded pid valid for the kill in the destructor.
  script << "#!/bin/sh\n"
            "rec='" << _dir << "/record'\n"
            "mkdir -p \"$rec\"\n"
            "/usr/bin/env > \"$rec/env\"\n"
            "echo $$ > \"$rec/pid\"\n"
            "i=0; for a in \"$@\"; do printf '%s' \"$a\" > \"$rec/arg$i\"; i=$((i+1)); done\n"
            "echo $i > \"$rec/argc\"\n"
            "exec sleep 30\n";
  // Closed before anyone runs it: the text must be flushed, and Linux refuses to execute a file
  // still open for writing.
  script.close();
  fs::permissions(_dir + "/client", fs::perms::owner_all);
  orvik_sdk::configSetString("orvik_client_path", _dir + "/client");
}

FakeClient::~FakeClient() {
  std::string pid = slurp(_dir + "/record/pid");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  orvik_sdk::configSetString("orvik_client_path", "");
  std::error_code ec;
  fs::remove_all(_dir, ec);
}

bool FakeClient::started() const { return fs::exists(_dir + "/record/argc"); }

std::vector<std::string> FakeClient::args() const {
  std::vector<std::string> out;
  std::string n = slurp(_dir + "/record/argc");
  if (n.empty()) return out;
  for (int i = 0; i < std::stoi(n); ++i) out.push_back(slurp(_dir + "/record/arg" + std::to_string(i)));
  return out;
}

std::string FakeClient::env() const { return slurp(_dir + "/record/env"); }

}  // namespace settingstest
