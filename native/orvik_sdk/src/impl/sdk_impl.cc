// Glue from the function table to the parts that do the work.
#include "sdk_impl.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "api_client.h"
#include "config_store.h"
#include "connection.h"
#include "deeplink.h"
#include "log.h"
#include "secret_store.h"
#include "system_info.h"

namespace orvik::sdk::impl {
namespace {

// Clamps in 64 bits before narrowing: 4294967296 becomes 4, where casting first would wrap it to
// 0.
int clampLevel(int64_t level) { return static_cast<int>(std::clamp<int64_t>(level, 0, 4)); }

}  // namespace

// Does its work once per process; a call after shutdown() has no effect. The line is of info
// level, so it is dropped while the log still has its starting level, warning.
void initApp() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::info("sdk", "ORVIK SDK ready");
  });
}

void abandonPending() { api::abandonRequests(); }

// The closing line is written only once api::shutdown() has returned, and only at level info or
// above. The log stays usable afterwards, as its state is never destroyed.
void shutdown() {
  api::shutdown();
  log::info("sdk", "ORVIK SDK shut down");
}

// ---- orvik_api
std::string apiChangePassword(const std::string& o, const std::string& n) { return api::changePassword(o, n); }
void apiClearToken() { api::clearToken(); }
std::string apiGetBaseUrl() { return api::baseUrl(); }
std::string apiGetDomainList() { return api::domainList(); }
std::string apiGetSnapshotList(const std::string& vmId) { return api::snapshotList(vmId); }
std::string apiGetToken() { return api::token(); }
std::string apiGetVmConfig(const std::string& vmId, const std::optional<std::string>& t) { return api::vmConfig(vmId, t); }
std::string apiGetVmList() { return api::vmList(); }
std::string apiInit(const std::string& baseUrl) { return api::init(baseUrl); }
bool apiIsInitialized() { return api::isInitialized(); }
std::string apiLogin(const std::string& u, const std::string& p, const std::optional<std::string>& t) {
  return api::login(u, p, t);
}
std::string apiQrGenerate() { return api::qrGenerate(); }
std::string apiQrStatus(const std::string& id) { return api::qrStatus(id); }
std::string apiRegister(const std::string& u, const std::string& p, const std::string& n, const std::string& d) {
  return api::registerUser(u, p, n, d);
}
std::string apiRollbackSnapshot(const std::string& vmId, const std::string& name) {
  return api::rollbackSnapshot(vmId, name);
}
void apiSetToken(const std::string& token) { api::setToken(token); }
bool apiTestConnection() { return api::testConnection(); }
std::string apiVmPowerAction(const std::string& vmId, const std::string& a) { return api::vmPowerAction(vmId, a); }

// ---- config
bool configGetBool(const std::string& key, bool d) { return config::getBool(key, d); }
int64_t configGetInt(const std::string& key, int64_t d) {
  // The default may be any 64-bit number and is brought into the 32-bit range first: 5000000000
  // becomes 2147483647. What config::getInt() returns is passed on as it is.
  d = std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return config::getInt(key, d);
}
// This function and configSetPassword() bypass config and go straight to the secret store.
std::string configGetPassword() { return secret::loadPassword(); }
std::string configGetPath() { return config::path(); }
std::string configGetString(const std::string& key) { return config::getString(key); }
void configInit() { config::init(); }
std::string configSave() { return config::save(); }
void configSetBool(const std::string& key, bool v) { config::set(key, v); }
std::string configSetManyJson(const std::string& json) { return config::setMany(json); }
std::string configSetPassword(const std::string& p) { return secret::storePassword(p); }
void configSetString(const std::string& key, const std::string& v) { config::set(key, v); }

// ---- connection
std::string connectionConnect(const std::string& data, const std::string& conf, const std::string& kind,
                              const std::string& u, const std::string& p, const std::string& gu,
                              const std::string& gp, const std::string& vmId, const std::string& vmName) {
  // Credentials is filled by position, so the four texts must stay in this order: user, password,
  // gateway user, gateway password. All are strings, and a swap would still compile.
  return connection::connect(data, conf, kind, connection::Credentials{u, p, gu, gp}, vmId, vmName);
}
std::string connectionConnectDirect(const std::string& kind, const std::string& address, const std::string& u,
                                    const std::string& p) {
  return connection::connectDirect(kind, address, u, p);
}
std::string connectionConnectFromApiData(const std::string& apiData, const std::string& kind,
                                         const std::string& vmId, const std::string& vmName) {
  return connection::connectFromApiData(apiData, kind, vmId, vmName);
}
std::string connectionExtractData(const std::string& apiData) { return connection::extractData(apiData); }
std::string connectionParseVmConfig(const std::string& data) { return connection::parseVmConfig(data); }
std::string connectionOrvikParseDeeplink(const std::string& url) {
  // decode() reports a refused link through an "error" member rather than by throwing, so the
  // result must be checked before the link counts as accepted.
  auto payload = deeplink::decode(url);
  if (payload.contains("error")) {
    // Only the reason is logged, as the link itself may carry session credentials.
    log::warn("sdk.deeplink", "Deep link refused: " + payload["error"].get<std::string>());
  } else {
    // The link's text is handed over, not the payload, and only after it decoded without an error.
    connection::noteDecodedLink(url);
  }
  return connection::dump(payload);
}
std::string connectionResolveGwCredentials(const std::string& u, const std::string& p, const std::string& cfg) {
  return connection::resolveGwCredentials(u, p, cfg);
}

// ---- log
void logInit(int64_t level) {
  // Set first, so that the next line is judged by the new level: logInit(1) writes nothing, while
  // logInit(9) writes "Log level 4".
  log::setLevel(clampLevel(level));
  log::info("sdk", "Log level " + std::to_string(clampLevel(level)));
}
void logSetLevel(int64_t level) { log::setLevel(clampLevel(level)); }
// Clamping comes before log::write() compares levels. A level of 9 therefore counts as 4 and is
// written when the log is set to trace, whereas log::write() given 9 directly would drop it.
void logWrite(int64_t level, const std::string& target, const std::string& message) {
  log::write(clampLevel(level), target, message);
}

// ---- system
std::string systemDecodeVmName(const std::string& raw) { return sys::decodeVmName(raw); }
// The interfaces are asked for and one is picked at each call; no address is kept here.
std::string systemGetMacAddress() { return sys::pickMacAddress(sys::listInterfaces()); }

}  // namespace orvik::sdk::impl
