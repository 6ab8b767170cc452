/*
 * Runs the server program as a child process and sends it requests through libcurl. A DevServer
 * forks the child, reads its stdout until a full READY line arrives, and takes both base URLs and
 * ports from that line; the request helpers depend on those values. They fill an HttpOptions and
 * end in http(), which reports transport trouble in the result instead of throwing. Start-up
 * failures take a separate path that collects stderr until the child ends.
 */
#include "devserver_harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

namespace devtest {
namespace {

// libcurl may deliver one body in several pieces, so this appends. Returning fewer bytes than were
// offered would abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs once per header line, status line and closing blank line included; those carry no colon and
// are skipped. "Content-Type: text/html\r\n" is stored as "content-type" with "text/html". A
// repeated name keeps its last value.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative values, hence the cast through unsigned char.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Spawns the devserver with stdout and stderr on pipes; the child dies with
// the test process, so a crashed test leaves no server behind.
pid_t spawn(const std::vector<std::string>& args, int& outFd, int& errFd, const char* errorLog = nullptr) {
  int out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of the server. The copies dup2 makes on 1 and 2 do
  // not inherit the flag and survive execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string path = devServerPath();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come. A
    // changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (errorLog) {
      // Append mode lets several servers share one log. If the file cannot be opened, stderr stays
      // on the pipe.
      int fd = open(errorLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) dup2(fd, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  // With the parent's write ends closed, the child holds the last ones, so read() reports end of
  // file once it exits.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  return pid;
}

}  // namespace

std::string devServerPath() { return std::string(ORVIK_BUILD_DIR) + "/bin/orvik-devserver"; }

std::string makeTempDir() {
  // mkdtemp replaces the six X characters in place, so the template must be a writable string and
  // becomes the result.
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/devserver-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

Json HttpResult::json() const {
  // Parsing without exceptions yields a discarded value for bad input. The test is then marked
  // failed but goes on with that value.
  Json j = Json::parse(body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << body;
  return j;
}

HttpResult http(const std::string& url, const HttpOptions& o) {
  // A function-local static runs the global set-up once, before the first handle is made.
  static CurlInit init;
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // Ignores proxy settings from the environment, so loopback requests go straight to the server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!o.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
  if (o.body) {
    // libcurl keeps only the pointer, so the body must live until curl_easy_perform returns, which
    // the caller's options ensure. The explicit size also lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body->size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  // libcurl sends GET by default and POST once POSTFIELDS is set, so these two need no override.
  // PUT, DELETE or a GET with a body do.
  if (!(o.method == "GET" && !o.body) && !(o.method == "POST" && o.body))
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  // CUSTOMREQUEST changes only the method word; the empty fields make this a real POST with a zero
  // length.
  if (o.method == "POST" && !o.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  if (!o.bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + o.bearer).c_str());
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  r.curlCode = curl_easy_perform(c);
  r.error = errbuf;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // libcurl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

DevServer::DevServer(std::vector<std::string> args) {
  dir = makeTempDir();
  caFile = dir + "/ca.pem";
  args.push_back("--ca-out");
  args.push_back(caFile);
  // ORVIK_DEVSERVER_LOG=FILE: the server's own log, one line per request
  // and session step, appended there, for seeing why a test failed.
  const char* log = getenv("ORVIK_DEVSERVER_LOG");
  // A variable that is set but empty counts as unset.
  if (log && !*log) log = nullptr;
  if (log) args.push_back("--verbose");
  int outFd, errFd;
  _pid = spawn(args, outFd, errFd, log);
  close(errFd);  // stderr is left to the pipe; nothing reads it here

  std::string buffered;
  // One deadline covers the whole wait: every poll gets only the time left, so output arriving in
  // small pieces cannot stretch it past 15 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (buffered.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{outFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(outFd, buf, sizeof buf);
    if (n <= 0) break;
    buffered.append(buf, static_cast<size_t>(n));
  }
  close(outFd);
  readyLine = buffered.substr(0, buffered.find('\n'));
  std::smatch m;
  // Groups 1 and 2 are the API URL and its port, 3 the CA path, 4 and 5 the control URL and its
  // port. The CA path must contain no whitespace to match.
  static const std::regex ready(R"(^READY (https://127\.0\.0\.1:(\d+)) ca=(\S+) control=(http://127\.0\.0\.1:(\d+))$)");
  if (!std::regex_match(readyLine, m, ready)) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    stop();
    throw std::runtime_error("no READY line from orvik-devserver, got: " + buffered);
  }
  base = m[1];
  port = std::stoi(m[2]);
  if (m[3] != caFile) throw std::runtime_error("READY names another CA file: " + std::string(m[3]));
  control = m[4];
  controlPort = std::stoi(m[5]);
}

DevServer::~DevServer() {
  // The server goes first, so that it no longer writes into the directory being removed.
  stop();
  std::string cmd = "rm -rf '" + dir + "'";
  if (!dir.empty() && std::system(cmd.c_str()) != 0) {
  }
}

std::string DevServer::ended() {
  if (_pid > 0) {
    int status = 0;
    // waitpid can collect a child only once, so the status is stored and the pid cleared; later
    // calls answer from _status.
    if (waitpid(_pid, &status, WNOHANG) != _pid) return "";
    _pid = -1;
    _status = status;
  }
  if (_status < 0) return "";
  if (WIFSIGNALED(_status)) return "signal " + std::to_string(WTERMSIG(_status));
  return "exit status " + std::to_string(WEXITSTATUS(_status));
}

// Returns the raw waitpid status: exit code 2 comes back as 512, so decode it with WEXITSTATUS. If
// ended() has already collected the child, its stored status is returned.
int DevServer::stop() {
  if (_pid <= 0) return _status;
  kill(_pid, SIGTERM);
  int status = 0;
  // Allows 100 checks 20 ms apart, about 2 seconds, for an orderly exit.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(_pid, SIGKILL);
  waitpid(_pid, &status, 0);
  _pid = -1;
  return status;
}

// Sends the body text unchanged, so a test can post malformed JSON.
HttpResult DevServer::apiRaw(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& token) {
  HttpOptions o;
  o.method = method;
  o.body = body;
  o.bearer = token;
  o.caFile = caFile;
  return http(base + path, o);
}

HttpResult DevServer::api(const std::string& method, const std::string& path, const std::optional<Json>& body,
                          const std::string& token) {
  HttpOptions o;
  o.method = method;
  if (body) o.body = body->dump();
  o.bearer = token;
  o.caFile = caFile;
  return http(base + path, o);
}

HttpResult DevServer::ctlRaw(const std::string& method, const std::string& path,
                             const std::optional<std::string>& body) {
  HttpOptions o;
  o.method = method;
  o.body = body;
  return http(control + path, o);
}

Json DevServer::ctl(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  HttpResult r = ctlRaw(method, path, body ? std::optional<std::string>(body->dump()) : std::nullopt);
  EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body << " " << r.error;
  return r.json();
}

// Gives "" when the answer has no "data" member. If "data" lacks a string accessToken, get()
// throws.
std::string DevServer::login(const std::string& user, const std::string& password) {
  HttpResult r = api("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.body << " " << r.error;
  Json j = r.json();
  if (!j.is_object() || !j.contains("data")) return "";
  return j["data"]["accessToken"].get<std::string>();
}

RunResult runDevServerToEnd(const std::vector<std::string>& args, int timeoutMs) {
  int outFd, errFd;
  pid_t pid = spawn(args, outFd, errFd);
  close(outFd);
  std::string err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Reads until the child closes stderr, normally by exiting, or until timeoutMs has passed.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{errFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(errFd, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  close(errFd);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    // -1 stands for death by a signal, here or by the SIGKILL below after 2 more seconds. A failed
    // execv shows as 127.
    if (waitpid(pid, &status, WNOHANG) == pid) return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return {-1, err};
}

}  // namespace devtest
