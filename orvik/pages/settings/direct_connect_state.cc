/*
 * Checks the three fields and carries out one connection attempt at a time. _handleDirectConnect()
 * is the main path: it validates in a fixed order, stopping at the first bad field with a notice,
 * then waits on a single promise that the SDK call, the timer and cancel() all try to settle. Two
 * static helpers do the text work, one before the call and one on its answer. _isConnecting and
 * _attempt describe the running attempt; they are cleared in one place, after the wait, whichever
 * side won.
 */
#include "orvik/pages/settings/direct_connect_state.h"

#include <orvik_sdk/api/connection.h>
#include <orvik_sdk/sdk_runtime_service.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik/pages/settings/settings_state.h"
#include "orvik/services/sdk_log_service.h"

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }

// An ordinary lenient integer reading: blanks around it, a sign, and the
// hexadecimal form 0x...; the whole text must be the number.
std::optional<long long> lenientInt(const std::string& text) {
  std::string t = SettingsState::trim(text);
  // The length limit comes after trimming, so surrounding blanks do not count.
  if (t.empty() || t.size() > 32) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
  int base = 10;
  // Needs a character after the prefix; a bare "0x" is read as decimal and fails at the x.
  if (t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Reached with nothing left when the text was a sign alone.
  if (i >= t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    int digit;
    char c = t[i];
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // "0x1F" goes 1, then 1 * 16 + 15 = 31.
    v = v * base + digit;
    // Checked after every digit, so v is at most 2^40 before the next multiplication and cannot
    // overflow 64 bits.
    if (v > (1LL << 40)) return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

// Without a port the default is appended: "desk1/" loses its slash and becomes "desk1:9923".
// "desk1:70000" is refused for its range.
std::optional<std::string> DirectConnectState::_validateAndNormalizeAddress(const std::string& input) {
  if (input.empty()) return std::nullopt;
  std::string text = SettingsState::trim(input);
  static const std::regex scheme("^(https?|wss?)://");
  static const std::regex trailing("/+$");
  // The scheme has to go first, as its colon would count as a separator below.
  text = std::regex_replace(text, scheme, "", std::regex_constants::format_first_only);
  text = std::regex_replace(text, trailing, "");
  if (text.find(':') != std::string::npos) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Keeps empty pieces: "desk1:" yields "desk1" and "", and the empty port is then refused by
    // lenientInt().
    for (;;) {
      size_t colon = text.find(':', start);
      parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (parts.size() != 2 || parts[0].empty()) return std::nullopt;
    auto port = lenientInt(parts[1]);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return text;
  }
  static const std::regex host("^[a-zA-Z0-9.-]+$");
  if (!text.empty() && std::regex_match(text, host)) return text + ":9923";
  return std::nullopt;
}

std::string DirectConnectState::_connectionResultToStatus(const std::string& answer) {
  // With exceptions turned off, text that is not JSON gives a discarded value, so a plain error
  // sentence falls through and is returned as it came.
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (!parsed.is_discarded()) {
    if (parsed.is_string() && parsed.get<std::string>() == "Success") return "ok";
    if (parsed.is_object() && parsed.contains("Success")) return "ok";
  }
  return answer;
}

DirectConnectState::DirectConnectState(Connect connect, unsigned timeoutMs)
    : _connect(std::move(connect)), _timeoutMs(timeoutMs) {
  if (!_connect)
    _connect = [](const std::string& a, const std::string& u, const std::string& p) {
      return orvik_sdk::connectionConnectDirect(a, u, p);
    };
}

void DirectConnectState::toggleObscure() {
  _obscurePassword = !_obscurePassword;
  _slot.redraw();
}

// Only settles the promise. The waiting coroutine wakes, clears the flags and redraws, so there is
// one clean-up path.
bool DirectConnectState::cancel() {
  if (!_isConnecting || !_attempt) return false;
  _attempt->setValue(Outcome{Outcome::cancelled, {}});
  return true;
}

toolkit::Task<> DirectConnectState::_handleDirectConnect() {
  // Nothing suspends between this test and setting the flag on the path that connects, so two
  // calls cannot both get through.
  if (_isConnecting) co_return;
  const std::string typed = SettingsState::trim(address);
  if (typed.empty()) {
    co_await _slot.notify(SettingsNotice::pleaseInputServerAddress);
    co_return;
  }
  auto normalized = _validateAndNormalizeAddress(typed);
  if (!normalized) {
    co_await _slot.notify(SettingsNotice::serverAddressFormatError);
    co_return;
  }
  // Local copies, because the fields can still be edited while the attempt runs.
  const std::string user = SettingsState::trim(username);
  if (user.empty()) {
    co_await _slot.notify(SettingsNotice::pleaseInputUsername);
    co_return;
  }
  const std::string pass = SettingsState::trim(password);
  if (pass.empty()) {
    co_await _slot.notify(SettingsNotice::pleaseInputPassword);
    co_return;
  }

  _isConnecting = true;
  _slot.redraw();
  log().info(LogCategory::connection, "Direct connect - input: " + typed + ", normalized: " + *normalized);

  // One outcome per attempt: the SDK's answer, its failure, the bound or
  // Cancel, whichever comes first; the others are dropped.
  toolkit::Promise<Outcome> attempt;
  _attempt = attempt;
  auto outcome = attempt.future();
  // The timer holds its own copy of the promise; copies share one result, and setValue() tells
  // whether this caller was first.
  _bound.start(_timeoutMs, [attempt]() mutable { attempt.setValue(Outcome{Outcome::timedOut, {}}); });
  // Everything is passed as a parameter and nothing captured: parameters live in the coroutine's
  // frame, whereas captures would die with this temporary lambda at the first suspension.
  [](toolkit::Promise<Outcome> p, Connect connect, std::string a, std::string u, std::string w,
     std::shared_ptr<int> dropped) -> toolkit::Task<> {
    try {
      co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
      std::string answer = co_await connect(a, u, w);
      if (!p.setValue(Outcome{Outcome::answered, answer})) {
        ++*dropped;
        log().info(LogCategory::connection, "Direct connection answered after the attempt ended; answer dropped");
      }
    } catch (...) {
      std::string error = describeError(std::current_exception());
      if (!p.setValue(Outcome{Outcome::failed, error})) {
        ++*dropped;
        log().info(LogCategory::connection, "Direct connection failed after the attempt ended: " + error);
      }
    }
  }(attempt, _connect, *normalized, user, pass, _dropped)
      .detach();

  Outcome result = co_await std::move(outcome);
  // Stops the timer if another outcome won, before the attempt is forgotten.
  _bound.cancel();
  _attempt.reset();
  _isConnecting = false;
  _slot.redraw();

  std::string reason;
  SettingsNotice notice = SettingsNotice::connectionFailed;
  // Cancellation and success return silently; the other outcomes leave a reason for the log and
  // the notice.
  switch (result.kind) {
    case Outcome::cancelled:
      log().info(LogCategory::connection, "Direct connection cancelled");
      co_return;
    case Outcome::answered: {
      std::string status = _connectionResultToStatus(result.text);
      if (status == "ok") {
        log().info(LogCategory::connection, "Direct connection launched successfully");
        co_return;
      }
      reason = "Exception: " + status;
      break;
    }
    case Outcome::failed:
      reason = result.text;
      break;
    case Outcome::timedOut:
      // Whole seconds: the default 15000 ms reads "15 s".
      reason = "no answer within " + std::to_string(_timeoutMs / 1000) + " s";
      notice = SettingsNotice::connectionTimedOut;
      break;
  }
  log().error(LogCategory::connection, "Direct connection failed", reason);
  // The page may have gone during the wait, and then the log entry is all that remains.
  if (_slot.shown()) co_await _slot.notify(notice, reason);
}

}  // namespace orvik
