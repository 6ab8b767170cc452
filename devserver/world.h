// What the servers of one devserver process share: the model, rebuilt from
// the scenario on reset, and the test controls that shape API answers.
#pragma once

#include "devserver/state.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

struct LogEntry {
  uint64_t seq;
  std::string method;
  std::string path;
  std::string query;
  int status;
  bool bearer;  // whether a token came with it; the token itself is never kept
  int64_t ms;
};

struct ScriptedAnswer {
  std::optional<std::string> method;
  std::string path;
  std::optional<int> status;  // none: the real answer, only delayed
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  int64_t delayMs = 0;
  int64_t remaining = 1;  // -1: until cleared
};

struct TestControls {
  int64_t forceUnauthorized = 0;
  std::vector<ScriptedAnswer> scripts;
  std::deque<LogEntry> log;
  uint64_t nextSeq = 1;
  static constexpr size_t kLogLimit = 10000;
};

// Settings given on the command line; they win over the scenario's.
struct Overrides {
  std::optional<std::optional<std::string>> version;  // an inner none: report no version
  std::optional<int64_t> powerDelayMs;
  std::optional<int64_t> tokenTtlSeconds;
  std::optional<int64_t> qrTtlSeconds;
};

class World {
 public:
  // Throws ApiError when the scenario is malformed.
  World(Json scenario, Overrides overrides, std::string caPem, Clock clock = Clock::system());

  State& state() { return *_state; }
  // Back to the start-up data; the controls and the request log are cleared.
  void reset();

  TestControls controls;

 private:
  std::unique_ptr<State> build() const;

  Json _scenario;
  Overrides _overrides;
  std::string _caPem;
  Clock _clock;
  std::unique_ptr<State> _state;
};

// The built-in scenario (devserver/default-scenario.json).
const char* defaultScenarioText();

}  // namespace devserver
