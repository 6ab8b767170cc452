// Starts the real orvik-devserver process and talks HTTP(S) to it with libcurl.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devtest {

using Json = nlohmann::json;

struct HttpResult {
  int curlCode = 0;  // CURLcode; 0 when an answer came
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;

  Json json() const;  // the body as JSON; a test failure when it is not
};

struct HttpOptions {
  std::string method = "GET";
  std::optional<std::string> body;
  std::string bearer;
  std::string caFile;  // empty: the system's trust store
  long timeoutMs = 10000;
  std::vector<std::string> headers;  // extra "Name: value" lines
};

HttpResult http(const std::string& url, const HttpOptions& options = {});

class DevServer {
 public:
  // Starts the server with these arguments (plus --ca-out into a fresh
  // directory) and waits for its READY line.
  explicit DevServer(std::vector<std::string> args = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Stops the process (SIGTERM, then SIGKILL) and answers its exit status.
  int stop();
  // "" while the process runs; once it has ended by itself, how it ended
  // ("exit status 1", "signal 11").
  std::string ended();

  std::string base;     // https://127.0.0.1:PORT
  std::string control;  // http://127.0.0.1:PORT
  std::string caFile;
  std::string readyLine;
  int port = 0;
  int controlPort = 0;
  std::string dir;  // scratch directory of this instance

  // HTTPS to an API path, trusting the server's CA.
  HttpResult api(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
                 const std::string& token = "");
  HttpResult apiRaw(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token = "");
  // Plain HTTP to the control endpoint; expects success.
  Json ctl(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt);
  HttpResult ctlRaw(const std::string& method, const std::string& path, const std::optional<std::string>& body);
  // Signs in and answers the access token.
  std::string login(const std::string& user = "test", const std::string& password = "test1234");

 private:
  pid_t _pid = -1;
  int _status = -1;  // how it ended, once it has
};

// Runs orvik-devserver to its end (for start-up failures): exit status and stderr.
struct RunResult {
  int exitStatus;
  std::string err;
};
RunResult runDevServerToEnd(const std::vector<std::string>& args, int timeoutMs = 10000);

std::string devServerPath();
std::string makeTempDir();

}  // namespace devtest
