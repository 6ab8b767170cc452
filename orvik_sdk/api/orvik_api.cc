/*
 * Exposes the server client as free functions that hold no state of their own: base URL, token and
 * client are reached through the bound API object. Server requests answer a future, while calls
 * that read or change the client's settings return directly. Binding the library and setting up
 * the client are separate steps, and the binding must come first, even for apiInit.
 */
#include "orvik_sdk/api/orvik_api.h"

#include "orvik_sdk/sdk_lib.h"

namespace orvik_sdk {

namespace {
// Throws StateError itself while the library is unbound, so a wrapper that answers a future can
// also throw before any future exists.
SdkLibApi& api() { return SdkLib::instance().api(); }
}  // namespace

toolkit::Future<std::string> apiChangePassword(const std::string& oldPassword,
                                               const std::string& newPassword) {
  return api().apiChangePassword(oldPassword, newPassword);
}
void apiClearToken() { api().apiClearToken(); }
std::string apiGetBaseUrl() { return api().apiGetBaseUrl(); }
toolkit::Future<std::string> apiGetDomainList() { return api().apiGetDomainList(); }
toolkit::Future<std::string> apiGetSnapshotList(const std::string& vmId) {
  return api().apiGetSnapshotList(vmId);
}
std::string apiGetToken() { return api().apiGetToken(); }
toolkit::Future<std::string> apiGetVmConfig(const std::string& vmId,
                                            const std::optional<std::string>& connectType) {
  // An absent connectType is handed on as absent, not as an empty text.
  return api().apiGetVmConfig(vmId, connectType);
}
toolkit::Future<std::string> apiGetVmList() { return api().apiGetVmList(); }
// A rejected setup comes back as a non-empty text, so a caller that drops the result misses it.
std::string apiInit(const std::string& baseUrl) { return api().apiInit(baseUrl); }
// Answers for the server client, not the bridge: with no library bound it throws instead of
// returning false.
bool apiIsInitialized() { return api().apiIsInitialized(); }
toolkit::Future<std::string> apiLogin(const std::string& username, const std::string& password,
                                      const std::optional<std::string>& loginType) {
  return api().apiLogin(username, password, loginType);
}
toolkit::Future<std::string> apiQrGenerate() { return api().apiQrGenerate(); }
toolkit::Future<std::string> apiQrStatus(const std::string& sessionId) {
  return api().apiQrStatus(sessionId);
}
toolkit::Future<std::string> apiRegister(const std::string& username, const std::string& password,
                                         const std::string& nickname, const std::string& domain) {
  return api().apiRegister(username, password, nickname, domain);
}
toolkit::Future<std::string> apiRollbackSnapshot(const std::string& vmId,
                                                 const std::string& snapshotName) {
  return api().apiRollbackSnapshot(vmId, snapshotName);
}
void apiSetToken(const std::string& token) { api().apiSetToken(token); }
toolkit::Future<bool> apiTestConnection() { return api().apiTestConnection(); }
toolkit::Future<std::string> apiVmPowerAction(const std::string& vmId, const std::string& action) {
  return api().apiVmPowerAction(vmId, action);
}

}  // namespace orvik_sdk
