// Stand-ins for the external viewers: small shell programs put on PATH that
// write down how they were started and then behave as FAKE_MODE says.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_viewer_script.h"
#include "sdk_test_env.h"

namespace orvik::sdk::test {

class FakeViewers {
 public:
  explicit FakeViewers(const TempHome& home) : bin_(home.root() + "/bin"), record_(home.root() + "/record") {
    fs::create_directories(bin_);
    fs::create_directories(record_);
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("FAKE_RECORD", record_.c_str(), 1);
    mode("run");
  }
  ~FakeViewers() {
    // Viewers that "keep running" run in their own session: end them.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(record_, ec)) {
      std::string pid = slurp((e.path() / "pid").string());
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }
  std::string install(const std::string& name) {
    std::string p = bin_ + "/" + name;
    spit(p, kFakeViewerScript);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  void mode(const std::string& m) { ::setenv("FAKE_MODE", m.c_str(), 1); }
  // Mode "script": the viewer writes output (printf %b escapes) and exits
  // with status; "script-run": writes it and keeps running.
  void script(const std::string& output, int status = 0, bool keepRunning = false) {
    mode(keepRunning ? "script-run" : "script");
    ::setenv("FAKE_OUTPUT", output.c_str(), 1);
    ::setenv("FAKE_EXIT", std::to_string(status).c_str(), 1);
  }
  // Writes output, then exits with status only after delaySeconds.
  void scriptLate(const std::string& output, int status, const std::string& delaySeconds) {
    script(output, status);
    mode("script-late");
    ::setenv("FAKE_DELAY", delaySeconds.c_str(), 1);
  }
  bool started(const std::string& name) const { return fs::exists(record_ + "/" + name + "/argc"); }
  std::vector<std::string> args(const std::string& name) const {
    std::vector<std::string> out;
    int n = std::stoi(slurp(record_ + "/" + name + "/argc"));
    for (int i = 0; i < n; ++i) out.push_back(slurp(record_ + "/" + name + "/arg" + std::to_string(i)));
    return out;
  }
  std::string recorded(const std::string& name, const std::string& what) const {
    return slurp(record_ + "/" + name + "/" + what);
  }
  void forget(const std::string& name) {
    std::string pid = slurp(record_ + "/" + name + "/pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    fs::remove_all(record_ + "/" + name);
  }

 private:
  std::string bin_, record_;
};

}  // namespace orvik::sdk::test
