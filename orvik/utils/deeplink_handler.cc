/*
 * Turns a deep link into a running desktop connection. handleDeepLink has the SDK decode the link,
 * checks its age and completeness, and passes the payload to connectFromPayloadWithAuthRetry,
 * which launches it and asks the owner for new credentials for as long as the SDK reports an
 * authentication failure. SDK answers travel as JSON text and are sorted by parseConnectionResult
 * into success, authentication failure or error. The outcome comes back as a short text, where
 * "ok" alone means success, and is reduced to a DeepLinkHandleResult for the caller.
 */
#include "orvik/utils/deeplink_handler.h"

#include <glib.h>
#include <orvik_sdk/api/config.h>
#include <orvik_sdk/api/connection.h>
#include <orvik_sdk/sdk_runtime_service.h>
#include <toolkit/timer.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }

// Has the form of an SDK success answer, quotes included, so that parseConnectionResult reads a
// wait that ran out as success.
constexpr char kTimedOutAnswer[] = "\"Success\"";
// Shared by first launches and retries, and read anew as each wait begins.
unsigned gLaunchWaitMs = 15000;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A missing key and a null mean "not given"; a fraction or a string such as "15" throws instead of
// being converted.
std::optional<int64_t> optionalInteger(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer() && !it->is_number_unsigned())
    throw std::invalid_argument(std::string("type '") + it->type_name() + "' is not a subtype of type 'int?' (\"" + key + "\")");
  return it->get<int64_t>();
}

// Values that are not strings are kept as JSON text, so a numeric vmId of 7 becomes "7".
std::string textOr(const Json& payload, const char* key, const std::string& fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

const char* deepLinkHandleResultName(DeepLinkHandleResult r) {
  switch (r) {
    case DeepLinkHandleResult::success: return "success";
    case DeepLinkHandleResult::invalid: return "invalid";
    case DeepLinkHandleResult::expired: return "expired";
    case DeepLinkHandleResult::error: return "error";
  }
  return "error";
}

bool DeepLinkHandler::isDeepLink(const std::string& text) {
  auto t = trim(text);
  // rfind from position 0 can match only at the start, which makes it a prefix test; the schemes
  // are compared case-sensitively.
  return t.rfind("orvik://", 0) == 0 || t.rfind("reruvozovid://", 0) == 0;
}

std::string DeepLinkHandler::describe(const std::string& text) {
  // The checksum covers the text as given, surrounding white space included, so a link and the
  // same link with a trailing newline get different fingerprints. GLib allocates the string, hence
  // the g_free below.
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), static_cast<gssize>(text.size()));
  std::string fingerprint = std::string(sum).substr(0, 8);
  g_free(sum);
  auto t = trim(text);
  auto colon = t.find("://");
  if (isDeepLink(text) && colon != std::string::npos) return t.substr(0, colon + 3) + " link #" + fingerprint;
  return "text of " + std::to_string(text.size()) + " characters #" + fingerprint;
}

unsigned DeepLinkHandler::launchWaitMs() { return gLaunchWaitMs; }
void DeepLinkHandler::setLaunchWaitForTesting(unsigned ms) { gLaunchWaitMs = ms; }

std::optional<Json> DeepLinkHandler::parseDeepLink(const std::string& link) {
  try {
    auto answer = Json::parse(orvik_sdk::connectionOrvikParseDeeplink(trim(link)));
    if (!answer.is_object()) return std::nullopt;
    // An object with an "error" key is the SDK's way of refusing a link; its text is logged here,
    // and the caller learns only that there is no payload.
    if (answer.contains("error")) {
      const auto& e = answer["error"];
      log().error(LogCategory::system, "SDK parse DeepLink error: " + (e.is_string() ? e.get<std::string>() : e.dump()));
      return std::nullopt;
    }
    return answer;
  } catch (...) {
    log().error(LogCategory::system, "Failed to parse DeepLink", std::current_exception());
    return std::nullopt;
  }
}

std::string DeepLinkAge::warning() const {
  // One decimal is shown but the check uses the full value, so an age of 15.04 s against a limit
  // of 15 is logged as "age=15.0s, limit=15s".
  char age[64];
  std::snprintf(age, sizeof age, "%.1f", ageSeconds);
  return std::string("DeepLink expired: age=") + age + "s, limit=" + std::to_string(lifetimeSeconds) + "s";
}

DeepLinkAge DeepLinkHandler::checkAge(const Json& payload, int64_t nowMillis) {
  DeepLinkAge age;
  auto timestamp = optionalInteger(payload, "timestamp");
  auto expiresIn = optionalInteger(payload, "expiresIn");
  age.lifetimeSeconds = expiresIn.value_or(15);
  // A payload without a timestamp does not expire. The limit itself is still accepted: with
  // timestamp 1000 and the default 15 s, now = 16000 gives 15.0 and passes, while 16001 gives
  // 15.001 and is expired.
  if (timestamp) {
    age.ageSeconds = static_cast<double>(nowMillis - *timestamp) / 1000.0;
    age.expired = age.ageSeconds > static_cast<double>(age.lifetimeSeconds);
  }
  return age;
}

DeepLinkAge DeepLinkHandler::checkAge(const Json& payload) {
  // The wall clock is used because the timestamp is compared as milliseconds since the epoch.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return checkAge(payload, now.count());
}

bool DeepLinkHandler::isComplete(const Json& payload) {
  auto data = payload.find("data");
  auto type = payload.find("connectType");
  return data != payload.end() && data->is_object() && type != payload.end() && type->is_string() &&
         !type->get<std::string>().empty();
}

// Accepts the bare string "Success" or an object keyed "Success", "AuthFailed" or "Error", tested
// in that order. Text that is not JSON, or has none of these shapes, stays an error with the whole
// answer as its message.
ConnResult DeepLinkHandler::parseConnectionResult(const std::string& answer) {
  ConnResult r;
  try {
    auto j = Json::parse(answer);
    if (j.is_string() && j.get<std::string>() == "Success") {
      r.kind = ConnResultKind::success;
      return r;
    }
    if (j.is_object()) {
      if (j.contains("Success")) {
        r.kind = ConnResultKind::success;
        return r;
      }
      if (j.contains("AuthFailed")) {
        r.kind = ConnResultKind::authFailed;
        const auto& v = j["AuthFailed"];
        if (v.is_object() && v.contains("username") && !v["username"].is_null())
          r.username = v["username"].is_string() ? v["username"].get<std::string>() : v["username"].dump();
        return r;
      }
      if (j.contains("Error")) {
        const auto& v = j["Error"];
        // A null error gives an empty message, which the connect loop reports as
        // "connection_error".
        r.message = v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump();
        return r;
      }
    }
  } catch (...) {
  }
  r.message = answer;
  return r;
}

toolkit::Task<DeepLinkHandleResult> DeepLinkHandler::handleDeepLink(DeepLinkOwner owner, std::string link) {
  try {
    log().info(LogCategory::system, "Handling DeepLink: " + describe(link));
    // parseDeepLink calls into the SDK, so the runtime has to be up before it.
    co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
    auto payload = parseDeepLink(link);
    if (!payload) co_return DeepLinkHandleResult::invalid;
    auto age = checkAge(*payload);
    // Age is tested before completeness, so a link that is both old and incomplete is reported as
    // expired.
    if (age.expired) {
      log().warn(LogCategory::system, age.warning());
      co_return DeepLinkHandleResult::expired;
    }
    if (!isComplete(*payload)) {
      log().error(LogCategory::system, "DeepLink missing data/connectType");
      co_return DeepLinkHandleResult::invalid;
    }
    Json data = (*payload)["data"];
    std::string type = (*payload)["connectType"].get<std::string>();
    std::string vmId = textOr(*payload, "vmId", "");
    std::optional<std::string> server;
    // A missing or null server stays without a value and is logged as "null"; an empty one is kept
    // as "", and neither overrides the configured server.
    if (payload->contains("server") && !(*payload)["server"].is_null()) server = textOr(*payload, "server", "");
    log().info(LogCategory::system,
               "DeepLink connect: type=" + type + ", vmId=" + vmId + ", server=" + server.value_or("null"));
    auto code = co_await connectFromPayloadWithAuthRetry(owner, type, std::move(data), server, vmId);
    if (code == "ok") {
      log().info(LogCategory::system, "DeepLink handled successfully");
      co_return DeepLinkHandleResult::success;
    }
    log().error(LogCategory::system, "DeepLink connect failed: " + code);
    co_return DeepLinkHandleResult::error;
  } catch (...) {
    log().error(LogCategory::system, "Error handling DeepLink", std::current_exception());
    co_return DeepLinkHandleResult::error;
  }
}

toolkit::Task<std::string> DeepLinkHandler::connectFromPayloadWithAuthRetry(DeepLinkOwner owner,
                                                                           std::string connectType, Json data,
                                                                           std::optional<std::string> server,
                                                                           std::string vmId) {
  // It undoes itself on every way out, a cancelled frame included. The
  // override ("server" and "orvik_external_mode") keeps the client's own
  // requests (and their token) on the user's server, and never reaches the
  // saved configuration.
  std::optional<ConfigService::ServerOverride> serverOverride;
  try {
    // Repeated here because this method is public and can be entered without handleDeepLink.
    co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
    if (server && !server->empty()) {
      serverOverride.emplace(ConfigService::instance().overrideServer(*server));
      log().info(LogCategory::system, "DeepLink external mode enabled with server=" + *server);
    }
    // Serialised once, since each retry starts again from the same payload text.
    std::string apiData = data.dump();
    // No desktop record is at hand, so the dialog gets a minimal one in which the id also serves
    // as the name.
    VmModel vm;
    vm.vmid = vmId;
    vm.vmname = vmId;
    vm.status = "running";
    auto answer = co_await toolkit::withTimeout(orvik_sdk::connectionConnectFromApiData(apiData, connectType, vmId, vmId),
                                                gLaunchWaitMs, std::string(kTimedOutAnswer));
    // Each pass judges one answer. Success and error leave the loop; an authentication failure
    // asks for credentials and puts the next answer in place, with no limit on the number of
    // attempts.
    while (owner.alive()) {
      auto result = parseConnectionResult(answer);
      if (result.kind == ConnResultKind::success) co_return "ok";
      if (result.kind == ConnResultKind::error) co_return result.message.empty() ? "connection_error" : result.message;
      log().info(LogCategory::system, "DeepLink auth failed for " + vmId + ", showing retry dialog");
      auto credentials = co_await owner.host->askCredentials(vm, result.username);
      // The owner may have gone while the dialog was open, so it is asked again before the
      // credentials are used.
      if (!owner.alive()) break;
      if (!credentials) {
        log().info(LogCategory::system, "User cancelled auth retry");
        co_return "connection_cancelled";
      }
      try {
        answer = co_await toolkit::withTimeout(
            _retryConnectWithCredentials(apiData, connectType, vmId, (*credentials)["username"], (*credentials)["password"]),
            gLaunchWaitMs, std::string(kTimedOutAnswer));
      } catch (const toolkit::Cancelled&) {
        // Cancellation must pass through; caught by the general handler below, it would turn into
        // an ordinary error text and the coroutine would carry on to a normal return.
        throw;
      } catch (...) {
        co_return "connection_error: " + describeError(std::current_exception());
      }
    }
    co_return "connection_cancelled";
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    auto error = describeError(std::current_exception());
    log().error(LogCategory::system, "DeepLink SDK connect error: " + error);
    co_return "connection_error: " + error;
  }
}

// Rebuilds the connection from the payload: extracts the data, parses the desktop's configuration,
// derives the gateway's user and password from the new ones, then connects. A step that yields an
// unusable value throws, and the caller reports it as "connection_error: " and the reason.
toolkit::Task<std::string> DeepLinkHandler::_retryConnectWithCredentials(std::string apiData, std::string connectType,
                                                                        std::string vmId, std::string username,
                                                                        std::string password) {
  std::string data = orvik_sdk::connectionExtractData(apiData);
  // connectionExtractData reports failure within its returned text, so the prefix has to be tested
  // before that text is parsed.
  if (data.rfind("error:", 0) == 0) throw std::runtime_error(data);
  auto vmConfig = Json::parse(orvik_sdk::connectionParseVmConfig(data));
  if (!vmConfig.is_object()) throw std::runtime_error("the desktop's configuration is not a JSON object");
  // A configuration without "conf" passes the JSON text null, not an empty string.
  std::string conf = vmConfig.contains("conf") ? vmConfig["conf"].dump() : "null";
  auto gw = Json::parse(orvik_sdk::connectionResolveGwCredentials(username, password, vmConfig.dump()));
  if (!gw.is_object()) throw std::runtime_error("the gateway credentials are not a JSON object");
  // Missing or non-string gateway fields become empty strings, and the connect goes ahead with
  // them.
  std::string gwUser = gw.contains("gwuser") && gw["gwuser"].is_string() ? gw["gwuser"].get<std::string>() : "";
  std::string gwPass = gw.contains("gwpass") && gw["gwpass"].is_string() ? gw["gwpass"].get<std::string>() : "";
  co_return co_await orvik_sdk::connectionConnect(data, conf, connectType, username, password, gwUser, gwPass, vmId,
                                                  vmId);
}

}  // namespace orvik
