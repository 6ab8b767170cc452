/*
 * Wraps the SDK's one shared client in coroutines that turn a failed server call into a value,
 * such as a failure object or an empty list, instead of an exception. A request first awaits
 * _prepareSdk(), which points the client at the configured server and hands out a slot that counts
 * the request as in flight. testConnection() borrows the same client for another address, so tests
 * and requests keep each other out through counters and queued promises. _accessToken is this
 * side's copy of the session token; when the SDK's copy has vanished, _checkAuthExpired() ends the
 * session. The counters are changed without a lock, so calls belong on the main loop.
 */
#include "orvik/services/api_service.h"

#include <orvik_sdk/api/orvik_api.h>
#include <orvik_sdk/sdk_runtime_service.h>

#include <charconv>
#include <thread>

#include "orvik/services/background_worker.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }

Json decodeObject(const std::string& text) {
  auto j = Json::parse(text);
  if (!j.is_object()) throw TypeError("Type error: the answer is not a JSON object");
  return j;
}

// One bad element rejects the whole list: [] passes, [{}, 3] throws. Callers can therefore use
// object access on each element without checking it again.
Json decodeListOfObjects(const std::string& text) {
  auto j = Json::parse(text);
  if (!j.is_array()) throw TypeError("Type error: the answer is not a JSON list");
  for (const auto& e : j)
    if (!e.is_object()) throw TypeError("Type error: a list element is not a JSON object");
  return j;
}

struct VersionParts {
  long major = 0, minor = 0, patch = 0;
};

VersionParts parseVersion(const std::string& v) {
  VersionParts out;
  long* parts[] = {&out.major, &out.minor, &out.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    if (start > v.size()) break;
    size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is no digit without reporting an error, so "6b"
    // would pass as 6 if the end were not compared. A number too large for long shows up in ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      throw std::invalid_argument("FormatException: Invalid radix-10 number: " + part);
    *parts[i] = value;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

ApiService& ApiService::instance() {
  // Never deleted, so slots and callbacks that are torn down during program exit still reach a
  // live object.
  static ApiService* s = new ApiService();
  return *s;
}

Json ApiService::failure(const std::string& error) {
  return Json{{"success", false}, {"message", "Network error: " + error}};
}

bool ApiService::_isVersionCompatible(const std::string& version) {
  try {
    auto v = parseVersion(version);
    auto min = parseVersion("1.0.6");
    // The first part that differs decides, compared as numbers: 1.0.10 passes because 10 >= 6,
    // 2.0.0 passes on its major part alone, and 0.9.9 fails there whatever follows.
    if (v.major != min.major) return v.major > min.major;
    if (v.minor != min.minor) return v.minor > min.minor;
    return v.patch >= min.patch;
  } catch (...) {
    log().error(LogCategory::login, "Version comparison error", std::current_exception());
    // A version that cannot be parsed counts as compatible, so an unusual version text does not
    // block the sign-in.
    return true;
  }
}

toolkit::Task<> ApiService::waitForTest() {
  // Being woken is no permission to go on, so the condition is checked again. When two tests wait
  // here, the first to resume counts itself and the second queues once more.
  while (_testsRunning > 0 || _testsWaiting > 0) {
    toolkit::Promise<void> p;
    auto f = p.future();
    _waitingForTest.push_back(std::move(p));
    co_await std::move(f);
  }
}

toolkit::Task<> ApiService::waitForRequests() {
  while (_requestsInFlight > 0) {
    toolkit::Promise<void> p;
    auto f = p.future();
    _waitingForRequests.push_back(std::move(p));
    co_await std::move(f);
  }
}

void ApiService::RequestSlot::release() {
  // The exchange empties the slot, so a second release finds null and the request is counted down
  // only once.
  if (auto* api = std::exchange(_api, nullptr)) api->endRequest();
}

void ApiService::endRequest() {
  if (--_requestsInFlight > 0) return;
  // Only the last request gets here: with three in flight, the first two to end return above. The
  // list is moved out before anyone is woken, because a resumed waiter may queue a new promise in
  // the member while this loop runs.
  auto waiting = std::move(_waitingForRequests);
  _waitingForRequests.clear();
  for (auto& p : waiting) p.setValue();
}

toolkit::Task<ApiService::RequestSlot> ApiService::_prepareSdk() {
  co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
  co_await waitForTest();
  // Nothing suspends between the end of waitForTest() and this count, so no test can slip in and
  // swap the client. The slot then takes over the count, and callers keep it in a local while they
  // use the client.
  ++_requestsInFlight;
  RequestSlot slot(this);
  std::string server = ConfigService::instance().serverAddress();
  // The address is read anew for each request, so a changed server setting takes effect with the
  // next one. A client made for a new address is given the session token again below.
  if (orvik_sdk::apiIsInitialized() && orvik_sdk::apiGetBaseUrl() == server) co_return std::move(slot);
  std::string error = orvik_sdk::apiInit(server);
  if (!error.empty()) throw std::runtime_error("SDK API init failed: " + error);
  if (_accessToken && !_accessToken->empty()) orvik_sdk::apiSetToken(*_accessToken);
  co_return std::move(slot);
}

void ApiService::_checkAuthExpired() {
  // Without a session an empty SDK token is normal and means nothing. With one, it means that the
  // SDK dropped the token after a 401.
  if (!_accessToken || _accessToken->empty()) return;
  if (!orvik_sdk::apiGetToken().empty()) return;
  log().warn(LogCategory::network, "401 Unauthorized - token cleared by SDK");
  // Cleared before the callback runs, so later checks return at the top and one lost session is
  // reported once. The logout it triggers clears the token again, which changes nothing.
  clearAccessToken();
  if (onUnauthorized) onUnauthorized();
}

// For use inside catch handlers: an exception from the check or from the callback must not keep
// the caller from returning its empty list.
void ApiService::expiryCheckAfterFailure() {
  try {
    _checkAuthExpired();
  } catch (...) {
  }
}

std::optional<std::string> ApiService::setAccessToken(const std::string& token) {
  try {
    orvik_sdk::apiSetToken(token);
  } catch (...) {
    // A token the SDK would not send must not pass for a sign-in: neither it
    // nor an earlier session's token stays. The SDK's reason names no token.
    auto error = std::current_exception();
    std::string reason = describeError(error);
    _accessToken.reset();
    try {
      orvik_sdk::apiClearToken();
    } catch (...) {
    }
    log().warn(LogCategory::network, "Access token refused: " + reason);
    return reason;
  }
  // Stored only after the SDK has accepted the token, so both copies agree. The result is empty on
  // success and holds the reason on refusal.
  _accessToken = token;
  log().info(LogCategory::network, "Access token updated");
  return std::nullopt;
}

void ApiService::clearAccessToken() {
  _accessToken.reset();
  try {
    orvik_sdk::apiClearToken();
  } catch (...) {
  }
  log().info(LogCategory::network, "Access token cleared");
}

// The order matters: a failed answer goes back unchanged with the server's message, then the
// version is checked, and only then is the token stored. An answer without a version skips that
// check.
toolkit::Task<LoginResponse> ApiService::login(std::string username, std::string password,
                                               std::optional<std::string> loginType) {
  try {
    log().info(LogCategory::login, "Login attempt: " + username);
    auto slot = co_await _prepareSdk();
    auto answer = co_await orvik_sdk::apiLogin(username, password, loginType);
    auto response = LoginResponse::fromJson(decodeObject(answer));
    if (!response.success || !response.data) {
      log().warn(LogCategory::login, "Login failed: " + response.message.value_or(""));
      co_return response;
    }
    if (response.data->version) {
      const std::string& version = *response.data->version;
      log().info(LogCategory::login, "Server version: " + version);
      if (!_isVersionCompatible(version)) {
        std::string message = "Server version " + version + " is below minimum required version 1.0.6";
        log().warn(LogCategory::login, message);
        // The SDK kept the token of the refused sign-in; it must not linger.
        try {
          orvik_sdk::apiClearToken();
        } catch (...) {
        }
        LoginResponse refused;
        refused.success = false;
        refused.message = message;
        co_return refused;
      }
    }
    // A value here means refusal, so the true branch is the failure.
    if (auto refused = setAccessToken(response.data->accessToken)) {
      LoginResponse failed;
      failed.success = false;
      failed.message = *refused;
      co_return failed;
    }
    log().info(LogCategory::login, "Login successful: " + username);
    co_return response;
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::login, "Login error", error);
    LoginResponse failed;
    failed.success = false;
    failed.message = "Network error: " + describeError(error);
    co_return failed;
  }
}

toolkit::Task<Json> ApiService::registerUser(std::string username, std::string password, std::string nickname,
                                             std::string domain) {
  try {
    log().info(LogCategory::login, "Register attempt: " + username);
    auto slot = co_await _prepareSdk();
    auto answer = co_await orvik_sdk::apiRegister(username, password, nickname, domain);
    log().info(LogCategory::login, "Register response: " + answer);
    co_return decodeObject(answer);
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::login, "Register error", error);
    co_return failure(describeError(error));
  }
}

// The result is never empty: an empty answer and any failure both give the single domain
// "default". When an element fails to convert, the ones read before it are dropped too.
toolkit::Task<std::vector<DomainModel>> ApiService::getDomainList() {
  std::vector<DomainModel> domains;
  try {
    log().info(LogCategory::login, "Fetching domain list");
    auto slot = co_await _prepareSdk();
    auto answer = co_await orvik_sdk::apiGetDomainList();
    auto list = Json::parse(answer);
    if (!list.is_array()) throw TypeError("Type error: the answer is not a JSON list");
    for (const auto& e : list) domains.push_back(DomainModel::fromJson(e));
    if (domains.empty()) domains.push_back(DomainModel{"default"});
    log().info(LogCategory::login, "Fetched " + std::to_string(domains.size()) + " domains");
    co_return domains;
  } catch (...) {
    log().error(LogCategory::login, "Error fetching domain list", std::current_exception());
    co_return std::vector<DomainModel>{DomainModel{"default"}};
  }
}

toolkit::Task<std::vector<VmModel>> ApiService::getVmList() {
  // An empty function means no filter, and a null list means nothing to compare with.
  std::function<bool(const VmModel&)> all;
  VmList none;
  VmList list = co_await getVmList(std::move(all), std::move(none));
  // With nothing shown to compare with, the list was made for this call
  // alone (and made mutable): nobody else holds it, so it moves out.
  co_return std::move(const_cast<std::vector<VmModel>&>(*list));
}

// Returns the very pointer passed as shown when the filtered answer equals it, so a caller can
// tell "unchanged" by comparing pointers. A failure gives a new empty list, never null.
toolkit::Task<ApiService::VmList> ApiService::getVmList(std::function<bool(const VmModel&)> keep, VmList shown) {
  try {
    log().info(LogCategory::vm, "Fetching VM list");
    auto slot = co_await _prepareSdk();
    auto answer = co_await orvik_sdk::apiGetVmList();
    // Decoding, filtering and comparing a long list take milliseconds: that
    // happens beside the main loop, which keeps drawing meanwhile. The job
    // reads only its own text and the shown list, which nobody changes; the
    // text and whichever list is not kept are let go there too.
    struct Decoded {
      VmList vms;
      size_t count = 0;
    };
    auto decoding = BackgroundWorker::instance().run<Decoded>(
        [text = std::move(answer), keep = std::move(keep), shown]() mutable {
          auto list = std::make_shared<std::vector<VmModel>>();
          size_t count = 0;
          {
            Json all = decodeListOfObjects(text);
            // Counted before filtering: with 10 machines sent and 3 filtered out, the log says 10
            // while the list holds 7. The inner block frees the parsed JSON before the comparison
            // starts.
            count = all.size();
            list->reserve(count);
            for (const auto& e : all) {
              VmModel vm = VmModel::fromJson(e);
              if (!keep || keep(vm)) list->push_back(std::move(vm));
            }
          }
          // Vector equality goes element by element in order, so the same machines in another
          // order count as a change.
          if (shown && *shown == *list) return Decoded{std::move(shown), count};
          return Decoded{std::move(list), count};
        });
    Decoded decoded = co_await decoding;
    _checkAuthExpired();
    log().info(LogCategory::vm, "Fetched " + std::to_string(decoded.count) + " VMs");
    co_return std::move(decoded.vms);
  } catch (...) {
    log().error(LogCategory::vm, "Error fetching VM list", std::current_exception());
    // A 401 answer is no list, so the call fails; the dropped token must
    // still sign the user out, or the list would stay empty for good.
    expiryCheckAfterFailure();
    co_return std::make_shared<std::vector<VmModel>>();
  }
}

toolkit::Task<Json> ApiService::getVmConfig(std::string vmId, std::string connectType) {
  try {
    log().info(LogCategory::vm, "Getting VM config for: " + vmId + " (type: " + connectType + ")");
    auto slot = co_await _prepareSdk();
    // A named value: GCC 12 destroys a conditional's temporary twice when it
    // spans a co_await.
    std::optional<std::string> kind;
    // An empty type is passed on as no value rather than as an empty string.
    if (!connectType.empty()) kind = connectType;
    auto answer = co_await orvik_sdk::apiGetVmConfig(vmId, kind);
    // Checked before decoding, because decodeObject() may throw and the lost session would then go
    // unnoticed.
    _checkAuthExpired();
    co_return decodeObject(answer);
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::vm, "Error getting VM config", error);
    co_return failure(describeError(error));
  }
}

toolkit::Task<Json> ApiService::vmPowerAction(std::string action, std::string vmId) {
  try {
    log().info(LogCategory::vm, "VM power action: " + action + " on " + vmId);
    auto slot = co_await _prepareSdk();
    // The SDK takes the machine first and the action second, the reverse of this method. Both are
    // strings, so the compiler would not notice a swap; rollbackSnapshot() differs from its SDK
    // call in the same way.
    auto answer = co_await orvik_sdk::apiVmPowerAction(vmId, action);
    _checkAuthExpired();
    log().info(LogCategory::vm, "Power action result: " + answer);
    co_return decodeObject(answer);
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::vm, "VM power action error", error);
    co_return failure(describeError(error));
  }
}

toolkit::Task<std::vector<Json>> ApiService::getSnapshotList(std::string vmId) {
  try {
    log().info(LogCategory::vm, "Fetching snapshot list for VM: " + vmId);
    auto slot = co_await _prepareSdk();
    auto answer = co_await orvik_sdk::apiGetSnapshotList(vmId);
    std::vector<Json> snapshots;
    for (const auto& s : decodeListOfObjects(answer)) {
      auto name = s.find("name");
      // The entry named "current" is left out of the list and of the logged count. An entry
      // without a name stays in.
      if (name != s.end() && *name == "current") continue;
      snapshots.push_back(s);
    }
    _checkAuthExpired();
    log().info(LogCategory::vm, "Fetched " + std::to_string(snapshots.size()) + " snapshots");
    co_return snapshots;
  } catch (...) {
    log().error(LogCategory::vm, "Error fetching snapshot list", std::current_exception());
    expiryCheckAfterFailure();
    co_return std::vector<Json>{};
  }
}

toolkit::Task<Json> ApiService::rollbackSnapshot(std::string snapshotName, std::string vmId) {
  try {
    log().info(LogCategory::vm, "Rolling back snapshot: " + snapshotName + " for VM: " + vmId);
    auto slot = co_await _prepareSdk();
    auto answer = co_await orvik_sdk::apiRollbackSnapshot(vmId, snapshotName);
    _checkAuthExpired();
    log().info(LogCategory::vm, "Rollback result: " + answer);
    co_return decodeObject(answer);
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::vm, "Snapshot rollback error", error);
    co_return failure(describeError(error));
  }
}

// The session token is left as it is; the user stays signed in unless the SDK has dropped it.
toolkit::Task<Json> ApiService::changePassword(std::string oldPassword, std::string newPassword) {
  try {
    auto slot = co_await _prepareSdk();
    auto answer = co_await orvik_sdk::apiChangePassword(oldPassword, newPassword);
    _checkAuthExpired();
    co_return decodeObject(answer);
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::system, "Change password error", error);
    co_return failure(describeError(error));
  }
}

// Takes turns with everything else that uses the client: wait for earlier tests, hold back new
// requests, let running ones finish, swap the client, test, swap back, wake the queue. Any failure
// gives false.
toolkit::Task<bool> ApiService::testConnection(std::string serverAddress) {
  bool hadClient = false;
  std::string baseUrl, token;
  bool running = false;
  bool waiting = false;
  // The two flags record what this call has counted, so finish() undoes exactly that and a second
  // call does nothing. Waiters are woken only when no other test is running or waiting.
  auto finish = [this, &running, &waiting] {
    if (!running && !waiting) return;
    if (running) --_testsRunning;
    if (waiting) --_testsWaiting;
    running = waiting = false;
    if (_testsRunning == 0 && _testsWaiting == 0) {
      auto queued = std::move(_waitingForTest);
      _waitingForTest.clear();
      for (auto& p : queued) p.setValue();
    }
  };
  std::optional<std::string> heldAtStart;
  auto restore = [&] {
    // Without an earlier client there is nothing to put back; the next _prepareSdk() compares
    // addresses and sets up its own.
    if (!hadClient) return;
    std::string error = orvik_sdk::apiInit(baseUrl);
    if (error.empty()) {
      // A sign-in or sign-out during the test reached only the test's
      // client; the in-memory token says what the restored one carries.
      if (_accessToken != heldAtStart) token = _accessToken.value_or("");
      if (!token.empty()) orvik_sdk::apiSetToken(token);
    } else {
      log().warn(LogCategory::network, "Failed to restore SDK API client: " + error);
    }
  };
  try {
    log().info(LogCategory::network, "Testing server connection: " + serverAddress);
    co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
    co_await waitForTest();
    // Counted before waiting, so new requests stop in waitForTest() and the number in flight can
    // only fall. Otherwise a steady stream of requests could hold the test off forever.
    ++_testsWaiting;
    waiting = true;
    co_await waitForRequests();
    // No suspension separates this from the running count below, so nobody sees both counters at
    // zero in between.
    --_testsWaiting;
    waiting = false;
    ++_testsRunning;
    running = true;
    // Read only once the requests have drained, since one of them could still have changed the
    // client's address or token.
    hadClient = orvik_sdk::apiIsInitialized();
    heldAtStart = _accessToken;
    if (hadClient) {
      baseUrl = orvik_sdk::apiGetBaseUrl();
      token = orvik_sdk::apiGetToken();
    }
    bool answer = false;
    try {
      std::string error = orvik_sdk::apiInit(serverAddress);
      if (!error.empty()) {
        log().error(LogCategory::network, "SDK API init failed: " + error);
        restore();
        finish();
        co_return false;
      }
      answer = co_await orvik_sdk::apiTestConnection();
    } catch (...) {
      auto error = std::current_exception();
      try {
        // A failing restore is swallowed because finish() has to run: without it the counters stay
        // up and every later request waits forever.
        restore();
      } catch (...) {
      }
      finish();
      log().error(LogCategory::network, "Connection test failed", error);
      co_return false;
    }
    // The client is put back before the queue is woken, so resumed requests do not meet the test's
    // address.
    restore();
    finish();
    co_return answer;
  } catch (...) {
    // Also reached when the SDK fails to initialise, before anything was counted; finish() then
    // does nothing.
    finish();
    log().error(LogCategory::network, "Connection test failed", std::current_exception());
    co_return false;
  }
}

}  // namespace orvik
