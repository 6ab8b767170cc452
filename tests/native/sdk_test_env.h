// A private home for one test: configuration, state and runtime directories
// of its own, and a session bus address that answers nothing, so no test
// reaches the user's keyring or files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config_store.h"
#include "log.h"
#include "secret_store.h"

namespace orvik::sdk::test {

namespace fs = std::filesystem;

// Works through the process environment, which the destructor does not put back. Two of these
// alive at once would therefore share the variables of the later one.
class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvik-sdk-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/config");
    fs::create_directories(root_ + "/state");
    fs::create_directories(root_ + "/run");
    ::chmod((root_ + "/run").c_str(), 0700);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
    // The resets follow the setenv calls so that state kept from an earlier test gives way to the
    // new directories.
    impl::config::reset();
    impl::log::reset();
    impl::log::setLevel(impl::log::kDebug);
    impl::secret::resetServiceProbe();
  }
  ~TempHome() {
    impl::config::reset();
    impl::log::reset();
    // With an error_code remove_all reports a failure instead of throwing, and a throw from a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  // Only names the path; the constructor does not create this folder.
  std::string configDir() const { return root_ + "/config/orvik"; }
  std::string configFile() const { return configDir() + "/config.json"; }
  std::string logFile() const { return root_ + "/state/orvik/orvik.log"; }

 private:
  std::string root_;
};

// A missing file reads as an empty string, just like an empty one.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content. The unnamed stream is destroyed at the end of the statement, so the
// text is written out before the return.
inline void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Cuts off the file type: 0100600 gives 0600. A missing file gives 0, the same as a file without
// any permission.
inline unsigned modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace orvik::sdk::test
