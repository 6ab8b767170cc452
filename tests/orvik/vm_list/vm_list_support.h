// Shared by the desktop list's tests: a host that answers the state's
// questions from a script and writes down what it was asked, fake viewers
// on PATH, and devservers with scenarios made for a test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <toolkit/future.h>
#include <toolkit/main_loop.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "orvik/pages/vm_list/vm_list_state.h"
#include "orvik/services/api_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace vmlisttest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stand-ins for xfreerdp, remote-viewer and the others: each writes down its
// arguments and what came on its standard input, then behaves as
// FAKE_MODE says: "exit0" ends at once with success, "run" keeps running,
// "auth" fails the login as FreeRDP reports it, anything else fails.
class FakeViewers {
 public:
  FakeViewers() {
    char tmpl[] = "/tmp/orvik-vmlist-viewers-XXXXXX";
    _root = ::mkdtemp(tmpl);
    _bin = _root + "/bin";
    _record = _root + "/record";
    fs::create_directories(_bin);
    fs::create_directories(_record);
    _oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (_bin + ":" + _oldPath).c_str(), 1);
    ::setenv("FAKE_RECORD", _record.c_str(), 1);
    mode("exit0");
    for (const char* name : {"xfreerdp3", "xfreerdp", "remote-viewer", "moonlight"}) install(name);
  }
  ~FakeViewers() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(_record, ec)) {
      std::string pid = slurp((e.path() / "pid").string());
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    ::setenv("PATH", _oldPath.c_str(), 1);
    fs::remove_all(_root, ec);
  }
  void install(const std::string& name) {
    std::string p = _bin + "/" + name;
    std::ofstream(p) << R"(#!/bin/sh
rec="$FAKE_RECORD/${0##*/}"
PATH=/usr/bin:/bin
mkdir -p "$rec"
echo $$ > "$rec/pid"
echo $$ >> "$FAKE_RECORD/${0##*/}.launches"
i=0
for a in "$@"; do printf '%s' "$a" > "$rec/arg$i"; i=$((i+1)); done
echo $i > "$rec/argc.tmp"
cat > "$rec/stdin"
mv "$rec/argc.tmp" "$rec/argc"
case "$FAKE_MODE" in
  run) exec sleep 30 ;;
  exit0) exit 0 ;;
  auth) echo "[ERROR][com.freerdp.core] - ERRCONNECT_LOGON_FAILURE [0x00020014]" >&2; exit 132 ;;
  *) echo "something broke" >&2; exit 3 ;;
esac
)";
    ::chmod(p.c_str(), 0755);
  }
  void remove(const std::string& name) { fs::remove(_bin + "/" + name); }
  void mode(const std::string& m) { ::setenv("FAKE_MODE", m.c_str(), 1); }
  bool started(const std::string& name) const { return fs::exists(_record + "/" + name + "/argc"); }
  // How often the viewer was started since this set was made.
  int launches(const std::string& name) const {
    std::string all = slurp(_record + "/" + name + ".launches");
    return static_cast<int>(std::count(all.begin(), all.end(), '\n'));
  }
  std::vector<std::string> args(const std::string& name) const {
    std::vector<std::string> out;
    int n = std::stoi(slurp(_record + "/" + name + "/argc"));
    for (int i = 0; i < n; ++i) out.push_back(slurp(_record + "/" + name + "/arg" + std::to_string(i)));
    return out;
  }
  std::string stdinOf(const std::string& name) const { return slurp(_record + "/" + name + "/stdin"); }
  void forget() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(_record, ec)) fs::remove_all(e.path(), ec);
  }
  const std::string& bin() const { return _bin; }
  const std::string& record() const { return _record; }

 private:
  std::string _root, _bin, _record, _oldPath;
};

// Answers like a user who reads every dialog: confirmations and credential
// dialogs take their answers from queues (false / cancel when empty).
class ScriptedHost : public orvik::VmListHost {
 public:
  explicit ScriptedHost(const std::string& language = "en")
      : catalog(orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{language, "", ""})) {}

  std::shared_ptr<orvik_i18n::AppLocalizations> l10n() override { return catalog; }
  toolkit::Future<void> showSuccess(const std::string& message) override {
    successes.push_back(message);
    return toolkit::Future<void>::ofValue();
  }
  toolkit::Future<void> showError(const std::string& message, const std::optional<std::string>& title) override {
    errors.push_back(message);
    errorTitles.push_back(title.value_or("Error"));
    return toolkit::Future<void>::ofValue();
  }
  toolkit::Future<bool> confirm(const std::string& message, const std::string& title) override {
    confirms.push_back({title, message});
    bool answer = !confirmAnswers.empty() && confirmAnswers.front();
    if (!confirmAnswers.empty()) confirmAnswers.pop_front();
    return toolkit::Future<bool>::ofValue(answer);
  }
  toolkit::Future<std::optional<orvik::Credentials>> askCredentials(const orvik::VmModel& vm,
                                                                    const std::string& username) override {
    credentialAsks.push_back({vm.vmid, username});
    if (onCredentialAsk) onCredentialAsk(credentialAsks.size());
    std::optional<orvik::Credentials> answer;
    if (!credentialAnswers.empty()) {
      answer = credentialAnswers.front();
      credentialAnswers.pop_front();
    }
    return toolkit::Future<std::optional<orvik::Credentials>>::ofValue(answer);
  }
  void showLoginPage() override { ++loginShown; }
  void openChangePassword() override { ++changePasswordOpened; }

  std::shared_ptr<orvik_i18n::AppLocalizations> catalog;
  std::vector<std::string> successes, errors, errorTitles;
  std::vector<std::pair<std::string, std::string>> confirms;  // title, message
  std::deque<bool> confirmAnswers;
  std::deque<std::optional<orvik::Credentials>> credentialAnswers;
  std::vector<std::pair<std::string, std::string>> credentialAsks;  // vmid, user name
  // Called with the number of asks so far, before the answer is given: a
  // test changes the viewer's behaviour before the launch that follows.
  std::function<void(size_t)> onCredentialAsk;
  int loginShown = 0;
  int changePasswordOpened = 0;
};

inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 15000) {
  return toolkit::runLoopUntil(pred, timeoutMs);
}

// A scenario of `count` desktops of user "test" (vmids "d1".."dN"), all
// running, in one pool without a connection type.
inline Json manyDesktops(int count, const std::string& status = "running") {
  Json desktops = Json::array();
  for (int i = 1; i <= count; ++i)
    desktops.push_back({{"vmid", "d" + std::to_string(i)},
                        {"vmname", "desk-" + std::to_string(i)},
                        {"status", status},
                        {"owners", {"test"}},
                        {"pool", "plain"},
                        {"ostype", i % 2 ? "windows" : "linux"},
                        {"template", 0},
                        {"vmtype", "vm"}});
  return {{"version", "1.0.8"},
          {"powerDelayMs", 50},
          {"domains", {"default"}},
          {"users", {{{"id", "u1"}, {"username", "test"}, {"password", "test1234"}, {"domain", "default"}}}},
          {"pools", {{{"id", "plain"}, {"name", "Plain"}}}},
          {"desktops", desktops}};
}

// A devserver of its own with that scenario, which the client's services
// point at while it lives.
class ScenarioServer {
 public:
  explicit ScenarioServer(const Json& scenario, std::vector<std::string> extra = {}) {
    _dir = devtest::makeTempDir();
    std::string file = _dir + "/scenario.json";
    std::ofstream(file) << scenario.dump();
    extra.insert(extra.begin(), {"--scenario", file});
    server = std::make_unique<devtest::DevServer>(extra);
    orvik_sdk::configSetString("server", server->base);
    orvik_sdk::configSetString("ca_file", server->caFile);
    orvik::ApiService::instance().clearAccessToken();
  }
  ~ScenarioServer() {
    server.reset();
    coretest::CoreEnvironment::pointAtDevServer();
    orvik::ApiService::instance().clearAccessToken();
    std::error_code ec;
    fs::remove_all(_dir, ec);
  }
  std::unique_ptr<devtest::DevServer> server;

 private:
  std::string _dir;
};

inline void signIn(const std::string& user = "test", const std::string& password = "test1234") {
  auto answer = coretest::await(orvik::ApiService::instance().login(user, password));
  ASSERT_TRUE(answer.success) << answer.message.value_or("");
}

// The API requests the devserver has seen on a path since seq.
inline std::vector<Json> requestsTo(devtest::DevServer& server, const std::string& path, const std::string& method = "") {
  std::vector<Json> out;
  Json r = server.ctl("GET", "/control/requests");
  for (const auto& e : r["requests"])
    if (e["path"] == path && (method.empty() || e["method"] == method)) out.push_back(e);
  return out;
}

}  // namespace vmlisttest
