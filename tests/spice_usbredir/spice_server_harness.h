// The tests' own SPICE server (spice_test_server, on libspice-server), run
// as a child process on a loopback port it picks, and its record: every
// scancode byte its keyboard received, its lock state, and the channels
// that came and went.
#pragma once

#include <toolkit/future.h>
#include <toolkit/main_loop.h>
#include <toolkit/task.h>

#include <glib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace spicetest {

class SpiceTestServer {
 public:
  struct Tls {
    std::string caFile, certFile, keyFile;
  };
  // password empty: the server asks for none. With tls, it also listens on
  // a TLS port with that certificate.
  explicit SpiceTestServer(int usbredirChannels, const std::string& password = "",
                           const std::optional<Tls>& tls = std::nullopt);
  ~SpiceTestServer();
  SpiceTestServer(const SpiceTestServer&) = delete;
  SpiceTestServer& operator=(const SpiceTestServer&) = delete;

  int port() const { return _port; }
  int tlsPort() const { return _tlsPort; }
  // A "[virt-viewer]" connection file for this server.
  std::string connectionText(const std::string& password = "") const;
  // One for its TLS port only, trusting the CA in caPem.
  std::string tlsConnectionText(const std::string& caPem, const std::string& hostSubject) const;

  std::vector<std::string> lines();
  // The scancode bytes received since the last mark (or the start), as hex.
  std::vector<std::string> scansSinceMark();
  void mark();
  int leds();  // the last lock state, 0 at the start
  // Runs the loop until a line satisfies pred, or timeoutMs passes.
  bool waitForLine(const std::function<bool(const std::string&)>& pred, int timeoutMs = 10000);
  bool waitForScans(size_t count, int timeoutMs = 10000);

 private:
  void readLines(int fd);

  GPid _pid = 0;
  int _stdin = -1;
  int _port = 0;
  int _tlsPort = 0;
  std::thread _reader;
  std::mutex _mutex;
  std::vector<std::string> _lines;
  size_t _mark = 0;
};

// Runs the loop until the task ends and answers its result (rethrowing its
// error); throws when it does not end within timeoutMs.
template <class T>
T await(toolkit::Task<T> task, int timeoutMs = 30000) {
  auto future = toolkit::toFuture(std::move(task));
  std::optional<toolkit::Future<T>> done;
  future.then([&done](toolkit::Future<T> f) { done.emplace(std::move(f)); });
  if (!toolkit::runLoopUntil([&] { return done.has_value(); }, timeoutMs)) {
    throw std::runtime_error("the task did not finish in time");
  }
  return done->get();
}

// A loopback port on which nothing listens (bound, then closed).
int unusedPort();

}  // namespace spicetest
