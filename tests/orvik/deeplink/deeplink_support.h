// What the deep-link tests share: links made as a link's writer makes them,
// fake viewers on PATH, and a scripted launcher host.
#pragma once

#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>

#include "fake_viewer_script.h"
#include "orvik/pages/deeplink/deeplink_state.h"

namespace deeplinktest {

using orvik::Credentials;
using orvik::Json;
namespace fs = std::filesystem;

// Wall-clock time, since a link's timestamp is compared with the time of day; a steady clock has
// no fixed epoch.
inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "orvik://connect?payload=" and the payload in base64url without padding.
inline std::string makeLink(const Json& payload, const std::string& scheme = "orvik") {
  std::string text = payload.dump();
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string s = b64;
  g_free(b64);
  // Standard base64 uses characters that have a meaning of their own in a URL: "ab+/cd==" becomes
  // "ab-_cd".
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return scheme + "://connect?payload=" + s;
}

// An RDP desktop on loopback, as a link carries it.
inline Json rdpPayload(int64_t ageMs = 0) {
  // ageMs counts back from now: 16000 makes a link 16 s old, -60000 one from a minute ahead.
  return Json{{"timestamp", nowMillis() - ageMs},
              {"connectType", "freerdp2"},
              {"vmId", "101"},
              {"data", {{"ip", "127.0.0.1"}, {"port", 3389}, {"username", "bob"}}}};
}

// A file that does not exist gives an empty string and no error; the pid checks below rely on
// that.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Steers the fakes through environment variables, which the viewers inherit, and reads back what
// they leave under record/<viewer>: argc, arg0 onwards, pid and stdin.
class Viewers {
 public:
  explicit Viewers(const std::string& root) : bin_(root + "/bin"), record_(root + "/record") {
    fs::create_directories(bin_);
    fs::create_directories(record_);
    if (const char* p = getenv("PATH")) path_ = p;
    // First on PATH: the fakes stand in for any real viewer installed.
    setenv("PATH", (bin_ + ":" + path_).c_str(), 1);
    setenv("FAKE_RECORD", record_.c_str(), 1);
    mode("run");
  }
  // Stops viewers still running, so none outlives its test. Entries without a pid are passed over,
  // because stoi would throw on an empty string.
  ~Viewers() {
    setenv("PATH", path_.c_str(), 1);
    std::error_code ec;
    for (auto& e : fs::directory_iterator(record_, ec)) {
      std::string pid = slurp((e.path() / "pid").string());
      if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    }
  }
  void install(const std::string& name) {
    std::string p = bin_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it.
    std::ofstream(p) << orvik::sdk::test::kFakeViewerScript;
    chmod(p.c_str(), 0755);
  }
  // Affects viewers started from now on; a running one keeps the environment it was given.
  void mode(const std::string& m) { setenv("FAKE_MODE", m.c_str(), 1); }
  bool started(const std::string& name) const { return fs::exists(record_ + "/" + name + "/argc"); }
  // Call only once started() is true: with no argc file, stoi throws.
  std::vector<std::string> args(const std::string& name) const {
    std::vector<std::string> out;
    int n = std::stoi(slurp(record_ + "/" + name + "/argc"));
    for (int i = 0; i < n; ++i) out.push_back(slurp(record_ + "/" + name + "/arg" + std::to_string(i)));
    return out;
  }
  std::string recorded(const std::string& name, const std::string& what) const {
    return slurp(record_ + "/" + name + "/" + what);
  }
  // Stops the viewer before removing its record; started() is then false until the next launch.
  void forget(const std::string& name) {
    std::string pid = slurp(record_ + "/" + name + "/pid");
    if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    fs::remove_all(record_ + "/" + name);
  }
  const std::string& bin() const { return bin_; }

 private:
  std::string bin_, record_;
  std::string path_ = "/usr/bin:/bin";
};

// A launcher host whose dialog answers as the test says.
struct ScriptedHost : orvik::DeepLinkAppHost {
  // Left empty, it makes every dialog count as cancelled.
  std::function<toolkit::Task<std::optional<Credentials>>(orvik::VmModel, std::string)> onAsk;
  std::vector<std::string> askedUsers;
  std::vector<std::string> askedVmNames;
  int windowCloses = 0;
  int appCloses = 0;
  std::vector<int> exits;
  bool closeFails = false;

  toolkit::Task<std::optional<Credentials>> askCredentials(orvik::VmModel vm, std::string username) override {
    // Noted before onAsk runs, so a dialog that is cancelled or never answered is recorded too.
    askedUsers.push_back(username);
    askedVmNames.push_back(vm.vmname);
    if (onAsk) co_return co_await onAsk(vm, username);
    co_return std::nullopt;
  }
  void closeLauncherWindow() override {
    // Throws before counting, so a failed close never shows up in windowCloses.
    if (closeFails) throw std::runtime_error("no window");
    ++windowCloses;
  }
  void exitProcess(int status) override { exits.push_back(status); }
  void closeApplication() override { ++appCloses; }
};

}  // namespace deeplinktest
