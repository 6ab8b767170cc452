/*
 * Starts the SPICE test server as a child process, follows what it prints, and lets a test wait on
 * that record. A reader thread splits the child's output into lines and stores them under the
 * mutex; the test's thread searches them, turning the main loop while it waits. The constructor
 * returns once the READY line has given the port, so the connection texts can be built at once.
 * mark() sets the index from which the scan queries and the waits look. Destruction ends the child
 * before it joins the reader, which stops at the end of the output.
 */
#include "spice_server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace spicetest {

SpiceTestServer::SpiceTestServer(int usbredirChannels, const std::string& password, const std::optional<Tls>& tls) {
  std::vector<std::string> args = {SPICE_TEST_SERVER, "--channels", std::to_string(usbredirChannels)};
  if (!password.empty()) {
    args.push_back("--password");
    args.push_back(password);
  }
  if (tls) args.insert(args.end(), {"--tls", tls->caFile, tls->certFile, tls->keyFile});
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must stay unchanged from here until the
  // spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out = -1;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status to the destructor's waitpid. The pipe to the child's
  // standard input is held open, since the child quits when it closes.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &_pid,
                                &_stdin, &out, nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot start the SPICE test server: " + why);
  }
  _reader = std::thread([this, out] { readLines(out); });
  const bool ready = toolkit::runLoopUntil(
      [this] {
        std::lock_guard lock(_mutex);
        return _port != 0;
      },
      10000);
  if (!ready) throw std::runtime_error("the SPICE test server did not report its port");
}

SpiceTestServer::~SpiceTestServer() {
  if (_pid > 0) {
    kill(_pid, SIGTERM);
    int status = 0;
    // waitpid answers 0 while the child still runs: 500 rounds of 10 ms give it about 5 seconds.
    // Once it is reaped, the next waitpid answers -1, so the SIGKILL branch is passed over.
    for (int i = 0; i < 500 && waitpid(_pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(_pid, &status, WNOHANG) == 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, &status, 0);
    }
    g_spawn_close_pid(_pid);
  }
  if (_stdin >= 0) close(_stdin);
  if (_reader.joinable()) _reader.join();
}

void SpiceTestServer::readLines(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one: "scan 1e\nsca" stores "scan 1e" and leaves
    // "sca" for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::lock_guard lock(_mutex);
      if (line.rfind("READY port=", 0) == 0) {
        // For "READY port=5901 tls-port=5902" the numbers start 11 and 10 characters after their
        // markers, and stoi stops at the space. Both ports are set under one lock, so whoever sees
        // the port there sees the TLS port too.
        const size_t tls = line.find(" tls-port=");
        if (tls != std::string::npos) _tlsPort = std::stoi(line.substr(tls + 10));
        _port = std::stoi(line.substr(11));
      }
      _lines.push_back(std::move(line));
    }
  }
  close(fd);
}

std::string SpiceTestServer::connectionText(const std::string& password) const {
  std::string text = "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=" + std::to_string(_port) + "\n";
  if (!password.empty()) text += "password=" + password + "\n";
  text += "delete-this-file=1\ntitle=Desktop\n";
  return text;
}

std::string SpiceTestServer::tlsConnectionText(const std::string& caPem, const std::string& hostSubject) const {
  // A key file value on one line: the PEM's line ends written as \n.
  std::string ca;
  for (char c : caPem) ca += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "[virt-viewer]\ntype=spice\nhost=127.0.0.1\ntls-port=" + std::to_string(_tlsPort) + "\nca=" + ca +
         "\nhost-subject=" + hostSubject + "\n";
}

std::vector<std::string> SpiceTestServer::lines() {
  std::lock_guard lock(_mutex);
  return _lines;
}

void SpiceTestServer::mark() {
  std::lock_guard lock(_mutex);
  _mark = _lines.size();
}

std::vector<std::string> SpiceTestServer::scansSinceMark() {
  std::lock_guard lock(_mutex);
  std::vector<std::string> scans;
  for (size_t i = _mark; i < _lines.size(); ++i)
    if (_lines[i].rfind("scan ", 0) == 0) scans.push_back(_lines[i].substr(5));
  return scans;
}

int SpiceTestServer::leds() {
  std::lock_guard lock(_mutex);
  // Searches from the newest line back and ignores the mark, so a lock state reported before
  // mark() still counts.
  for (auto it = _lines.rbegin(); it != _lines.rend(); ++it)
    if (it->rfind("leds ", 0) == 0) return std::stoi(it->substr(5));
  return 0;
}

bool SpiceTestServer::waitForLine(const std::function<bool(const std::string&)>& pred, int timeoutMs) {
  // pred runs with the mutex held, so it must not call a method of this object that locks. A line
  // already recorded since the mark satisfies the wait at once.
  return toolkit::runLoopUntil(
      [&] {
        std::lock_guard lock(_mutex);
        for (size_t i = _mark; i < _lines.size(); ++i)
          if (pred(_lines[i])) return true;
        return false;
      },
      timeoutMs);
}

bool SpiceTestServer::waitForScans(size_t count, int timeoutMs) {
  return toolkit::runLoopUntil([&] { return scansSinceMark().size() >= count; }, timeoutMs);
}

int unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace spicetest
