// Helpers shared by the SDK bridge tests: a private home for the SDK's
// files, waiting on futures, child processes (the devserver and the bridge
// probe) and plain HTTP to the devserver's control endpoint.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <toolkit/future.h>
#include <toolkit/main_loop.h>

namespace orvik_sdk::test {

namespace fs = std::filesystem;

inline std::string makeTempDir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("orvik-sdk-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Points the SDK's configuration, state and password files at a fresh
// directory and keeps the session keyring out of reach. Call before binding.
inline std::string isolateSdkHome() {
  const std::string home = makeTempDir("home");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  return home;
}

// Runs the main loop until the future settles; answers its value or throws its error.
template <class T>
T await(toolkit::Future<T> future, int timeoutMs = 30000) {
  std::optional<toolkit::Future<T>> done;
  future.then([&done](toolkit::Future<T> f) { done.emplace(std::move(f)); });
  if (!toolkit::runLoopUntil([&] { return done.has_value(); }, timeoutMs)) {
    throw std::runtime_error("future did not settle in time");
  }
  return done->get();
}

// The error a settled future or a call failed with: "<kind>: <text>".
std::string describeError(std::exception_ptr error);

template <class F>
std::string outcomeOf(F&& call) {
  try {
    call();
    return "ok";
  } catch (...) {
    return describeError(std::current_exception());
  }
}

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
};

// Runs a program with the given environment changes (a value of nullopt
// unsets the variable) and collects its standard output.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env,
                         int timeoutMs = 30000);

// orvik-devserver on loopback, for as long as this object lives.
class DevServer {
 public:
  static std::string binary();
  static bool built() { return fs::exists(binary()); }

  DevServer();  // throws when it does not come up
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const std::string& url() const { return _url; }
  const std::string& caFile() const { return _ca; }

  // A request to the control endpoint; answers the body.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  pid_t _pid = -1;
  std::string _dir, _url, _ca, _control;
};

// Plain libcurl request; answers the body, throws on transport failure.
std::string httpRequest(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& caFile = "", long* status = nullptr);

}  // namespace orvik_sdk::test
