/*
 * Runs child processes, keeps a devserver alive for a test and makes blocking HTTP requests. Both
 * runProcess and DevServer start their child with spawn, which puts its stdout on a pipe, and wait
 * on that pipe with readFrom under a deadline; they then own the read end and the pid, and must
 * close the one and reap the other. The DevServer constructor waits for a READY line and cuts the
 * two addresses out of it, and control() sends its requests to the second through httpRequest. The
 * destructor stops the child before it removes the directory the child works in.
 */
#include "sdk_test_support.h"

#include <cstring>

#include "orvik_sdk/errors.h"

extern char** environ;

namespace orvik_sdk::test {

std::string describeError(std::exception_ptr error) {
  try {
    // The pointer must not be null, since rethrowing a null exception_ptr is undefined. The first
    // matching handler wins, so std::exception has to stay below the specific kinds.
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    return std::string("StateError: ") + e.what();
  } catch (const NativeFailure& e) {
    return std::string("NativeFailure: ") + e.what();
  } catch (const StreamClosedError& e) {
    return std::string("StreamClosedError: ") + e.what();
  } catch (const DecodeError& e) {
    return std::string("DecodeError: ") + e.what();
  } catch (const ArgumentError& e) {
    return std::string("ArgumentError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "unknown";
  }
}

namespace {

// Copies this process's environment without the names in env, then appends those that have a
// value. With A set to "1" and B to nullopt, the child gets A=1 once and no B.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers borrow from the strings, which must outlive them unchanged. The closing null is
// what ends the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts a program with its stdout on a pipe; answers the pid and the read end.
std::pair<pid_t, int> spawn(std::vector<std::string> argv, std::vector<std::string> envStrings) {
  int fds[2];
  // Close-on-exec applies to both ends but not to the copy dup2 makes, so the started program
  // holds the pipe only as its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Built before the fork, so that the child has nothing left to allocate.
  auto args = pointers(argv);
  auto envp = pointers(envStrings);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    execve(args[0], args.data(), envp.data());
    // A program that cannot be executed shows up as exit status 127. _exit keeps the child from
    // running the parent's exit handlers or flushing its buffers.
    _exit(127);
  }
  // While the parent held a write end of its own, the reader would see no end of file.
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads until end of file, a deadline, or (when stopAtLine) the first newline.
bool readFrom(int fd, std::string& out, int timeoutMs, bool stopAtLine) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    if (stopAtLine && out.find('\n') != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go round again; the deadline check above ends the
    // loop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file is success when reading everything, but a failure when the awaited line has not
    // come.
    if (n <= 0) return !stopAtLine;
    out.append(buf, static_cast<size_t>(n));
  }
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env, int timeoutMs) {
  auto [pid, fd] = spawn(argv, environmentWith(env));
  ProcessResult result;
  const bool finished = readFrom(fd, result.out, timeoutMs, false);
  close(fd);
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string DevServer::binary() { return std::string(ORVIK_BUILD_DIR) + "/bin/orvik-devserver"; }

DevServer::DevServer() : _dir(makeTempDir("devserver")) {
  _ca = _dir + "/ca.pem";
  auto [pid, fd] = spawn({binary(), "--ca-out", _ca, "--state-dir", _dir, "--power-delay-ms", "100"},
                         environmentWith({}));
  _pid = pid;
  std::string line;
  const bool ready = readFrom(fd, line, 20000, true);
  close(fd);  // the devserver prints nothing more that we read
  const auto at = line.find("READY ");
  if (!ready || at == std::string::npos) {
    throw std::runtime_error("orvik-devserver did not report READY: " + line);
  }
  // Takes what follows the prefix up to a space or newline: from "READY abc control=xyz", "READY "
  // gives "abc" and "control=" gives "xyz". A missing prefix gives "".
  auto field = [&](const std::string& prefix) {
    const auto b = line.find(prefix);
    if (b == std::string::npos) return std::string();
    const auto s = b + prefix.size();
    return line.substr(s, line.find_first_of(" \n", s) - s);
  };
  _url = field("READY ");
  _control = field("control=");
}

DevServer::~DevServer() {
  if (_pid > 0) {
    kill(_pid, SIGTERM);
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(_dir, ec);
}

std::string DevServer::control(const std::string& method, const std::string& path,
                               const std::string& body) {
  return httpRequest(method, _control + path, body);
}

std::string httpRequest(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& caFile, long* status) {
  CURL* h = curl_easy_init();
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body has to live until the transfer is done.
  if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  const CURLcode rc = curl_easy_perform(h);
  if (status) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // Only transport failures throw. An HTTP error such as 404 returns its body, and the caller has
  // to ask for status to notice it.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  return out;
}

}  // namespace orvik_sdk::test
