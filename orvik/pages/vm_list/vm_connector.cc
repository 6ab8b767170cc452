/*
 * Takes one launch from the server's connection data to a result code. connectViaSdk() launches,
 * reads the answer with parseConnectionResult(), and goes round through askCredentials and
 * retryConnectViaSdk() for as long as the login is refused. A launch that throws comes out as a
 * code, except for cancellation, which passes through as an exception. localizeConnectionResult()
 * turns a code into the text to show.
 */
#include "orvik/pages/vm_list/vm_connector.h"

#include <orvik_sdk/api/connection.h>
#include <toolkit/timer.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

LogService& log() { return LogService::instance(); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  auto b = s.find_first_not_of(blanks);
  // Blanks alone give an empty string, by which localizeConnectionResult() notices an error
  // without a reason.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// The answer assumed on a time-out. It is JSON text, quotes included, because it goes through
// parseConnectionResult() like a real one; without the quotes it would not parse and would count
// as an error.
const std::string kSuccess = "\"Success\"";

}  // namespace

ConnectionLauncher ConnectionLauncher::sdk() {
  ConnectionLauncher l;
  l.fromApiData = [](const std::string& apiData, const std::string& kind, const std::string& vmId,
                     const std::string& vmName) {
    return orvik_sdk::connectionConnectFromApiData(apiData, kind, vmId, vmName);
  };
  l.connect = [](const std::string& data, const std::string& conf, const std::string& kind, const std::string& user,
                 const std::string& pass, const std::string& gwUser, const std::string& gwPass,
                 const std::string& vmId, const std::string& vmName) {
    return orvik_sdk::connectionConnect(data, conf, kind, user, pass, gwUser, gwPass, vmId, vmName);
  };
  return l;
}

// Accepts Success as a plain JSON string or as an object's key, then looks for AuthFailed, then
// for Error. Text that does not parse, or JSON of another shape, becomes an error carrying the
// whole text. For example {"AuthFailed":{"username":"ann"}} gives authFailed with the user ann.
VmConnector::ConnResult VmConnector::parseConnectionResult(const std::string& outcome) {
  Json json;
  try {
    json = Json::parse(outcome);
  } catch (const std::exception&) {
    return {ConnResultKind::error, "", outcome};
  }
  if (json.is_string() && json.get<std::string>() == "Success") return {ConnResultKind::success, "", ""};
  if (json.is_object()) {
    if (json.contains("Success")) return {ConnResultKind::success, "", ""};
    if (auto it = json.find("AuthFailed"); it != json.end()) {
      std::string user;
      if (it->is_object()) {
        auto u = it->find("username");
        // A name that is not a string is kept as its JSON text, so 42 becomes "42"; a null or
        // absent one leaves the user empty.
        if (u != it->end() && !u->is_null()) user = u->is_string() ? u->get<std::string>() : u->dump();
      }
      return {ConnResultKind::authFailed, user, ""};
    }
    if (auto it = json.find("Error"); it != json.end()) {
      // A null error leaves the message empty, and connectViaSdk() then answers with the bare
      // connection_error.
      std::string text = it->is_null() ? "" : it->is_string() ? it->get<std::string>() : it->dump();
      return {ConnResultKind::error, "", text};
    }
  }
  return {ConnResultKind::error, "", outcome};
}

std::string VmConnector::localizeConnectionResult(const orvik_i18n::AppLocalizations& l10n, const std::string& code) {
  static const std::string kErrorPrefix = "connection_error:";
  if (code == "connection_timeout") return l10n.connectionTimeout();
  if (code.rfind(kErrorPrefix, 0) == 0) {
    // "connection_error: refused" shows just "refused"; with nothing but blanks after the colon
    // the whole code is shown. The bare connection_error has no colon, misses this branch and
    // reaches the last line.
    std::string why = trim(code.substr(kErrorPrefix.size()));
    return l10n.connectionFailedError(why.empty() ? code : why);
  }
  if (code == "orvik.spice.remote_viewer_not_found") return l10n.spiceRemoteViewerNotFound();
  if (code == "orvik.horizon.not_installed") return l10n.horizonClientNotInstalled();
  if (code == "orvik.moonlight.not_installed") return l10n.moonlightClientNotInstalled();
  if (code == "orvik.error.unsupported_connection_type") return l10n.unsupportedConnectionType();
  return l10n.connectionFailedError(code);
}

std::string VmConnector::connectionKindFor(const VmModel& vm, const std::optional<std::string>& chosen,
                                           const std::string& configured) {
  // Even an empty string counts as a choice here.
  if (chosen) return *chosen;
  std::string pool = lower(vm.connectType().value_or(""));
  if (pool.empty() || pool == "all") return configured;
  return pool;
}

// The parameters are taken by value because the coroutine uses them again after it was suspended,
// when the caller's own objects may be gone.
toolkit::Task<std::string> VmConnector::connectViaSdk(std::string apiData, std::string connectType, VmModel vm,
                                                      AskCredentials askCredentials) {
  std::string answer;
  try {
    answer = co_await toolkit::withTimeout(launcher.fromApiData(apiData, connectType, vm.vmid, vm.vmname), capMs,
                                           kSuccess);
  } catch (const toolkit::Cancelled&) {
    // Must come before the catch-all, which would turn a cancellation into an error code.
    throw;
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::connection, "SDK connect error: " + describeError(error));
    co_return "connection_error: " + describeError(error);
  }
  // A cancelled coroutine never gets here: when the screen went away, the
  // connector went with it.
  while (true) {
    ConnResult result = parseConnectionResult(answer);
    switch (result.kind) {
      case ConnResultKind::success:
        co_return "ok";
      case ConnResultKind::error:
        co_return result.message.empty() ? std::string("connection_error") : result.message;
      case ConnResultKind::authFailed:
        break;
    }
    log().info(LogCategory::connection, "Auth failed for " + vm.vmid + ", showing retry dialog");
    std::optional<Credentials> typed;
    // Without a callback nothing is typed, which ends the same way as a cancelled dialog.
    if (askCredentials) typed = co_await askCredentials(vm, result.username);
    if (!typed) {
      log().info(LogCategory::connection, "User cancelled auth retry");
      co_return "connection_cancelled";
    }
    try {
      // Each launch gets the full time cap anew, while the dialog before it may stay open without
      // limit. A key absent from the typed credentials is read as an empty string.
      answer = co_await toolkit::withTimeout(
          toolkit::toFuture(retryConnectViaSdk(apiData, connectType, vm, (*typed)["username"], (*typed)["password"])),
          capMs, kSuccess);
    } catch (const toolkit::Cancelled&) {
      throw;
    } catch (...) {
      co_return "connection_error: " + describeError(std::current_exception());
    }
  }
}

toolkit::Task<std::string> VmConnector::retryConnectViaSdk(std::string apiData, std::string connectType, VmModel vm,
                                                           std::string username, std::string password) {
  std::string data = orvik_sdk::connectionExtractData(apiData);
  // The SDK reports this failure inside the returned text; throwing lets connectViaSdk() answer
  // with connection_error and the reason.
  if (data.rfind("error:", 0) == 0) throw std::runtime_error("Exception: " + data);
  std::string configText = orvik_sdk::connectionParseVmConfig(data);
  Json config = Json::parse(configText);
  if (!config.is_object()) throw std::runtime_error("the parsed connection configuration is not an object");
  auto confIt = config.find("conf");
  // The conf part is passed on as JSON text again, and as the text null when the configuration has
  // none.
  std::string conf = confIt == config.end() ? "null" : confIt->dump();
  Json gateway = Json::parse(orvik_sdk::connectionResolveGwCredentials(username, password, configText));
  if (!gateway.is_object()) throw std::runtime_error("the gateway credentials are not an object");
  // A gateway field that is absent or not a string is passed as an empty string.
  auto text = [&](const char* key) {
    auto it = gateway.find(key);
    return it != gateway.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string answer = co_await launcher.connect(data, conf, connectType, username, password, text("gwuser"),
                                                 text("gwpass"), vm.vmid, vm.vmname);
  co_return answer;
}

}  // namespace orvik
