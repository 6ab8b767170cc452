#pragma once
// What the clipboard and file tests against the devserver share: a session
// whose signalling link is up and that streams nothing (the devserver makes
// no offer), the devserver's desk (its scratch folder, scripts and record),
// and files of known bytes.

#include <toolkit/task.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "support/devserver_session.h"
#include "support/stream_test_support.h"

namespace streamtest {

struct DeskSession {
  DeskSession();
  ~DeskSession();
  DeskSession(const DeskSession&) = delete;
  DeskSession& operator=(const DeskSession&) = delete;

  // The failure connect ended with, "" when it succeeded.
  std::string connect();

  orvik_webrtc::ReruvozovidConnectionService service;
};

// GET /control/streaming/desk: root, scripts, transfers, clipboard.
nlohmann::json desk();
std::string deskRoot();
// What the next operation `op` does (see the devserver's desk controls).
void deskScript(const std::string& op, const std::string& action, int64_t after = 0,
                const std::optional<std::string>& reason = std::nullopt);
// The desk's record of the transfer with that id, null until it has ended.
nlohmann::json deskTransfer(const std::string& id);

// n bytes that differ from those of another seed and repeat at no small period.
std::string patternBytes(size_t n, uint32_t seed = 1);
void writeBytes(const std::string& path, const std::string& bytes);
std::optional<std::string> readBytes(const std::string& path);
// A fresh directory under TMPDIR, removed with everything in it at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};
// Names in a directory, sorted.
std::vector<std::string> listNames(const std::string& dir);

// The outcome of a task that yields a value.
template <class T>
struct Outcome {
  bool finished = false;
  std::optional<T> value;
  std::string failure;
};

template <class T>
Outcome<T> outcomeOf(toolkit::Task<T>& task, int timeoutMs = 20000) {
  Outcome<T> out;
  out.finished = finish(task, timeoutMs);
  if (!out.finished) return out;
  [](toolkit::Task<T>& t, Outcome<T>& o) -> toolkit::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) co_await t;
      else o.value = co_await t;
    } catch (const std::exception& e) {
      o.failure = e.what();
    }
  }(task, out).detach();
  return out;
}

}  // namespace streamtest
