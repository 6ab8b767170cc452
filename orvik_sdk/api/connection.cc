/*
 * Offers the connection calls as free functions that fetch the bound API object and pass their
 * arguments on in the same order. Only the direct connection adds something, a fixed connection
 * type in front. The connect calls answer a future with the library's result text, while the
 * parsing and credential calls return their text at once. The parsed configuration links them: its
 * "conf" part goes to connectionConnect, the whole answer to connectionResolveGwCredentials.
 */
#include "orvik_sdk/api/connection.h"

#include "orvik_sdk/sdk_lib.h"

namespace orvik_sdk {

namespace {
// Looked up on each call, since SdkLib::api() throws while no library is bound. That exception
// leaves the wrapper directly, even from functions that return a future, so callers must guard the
// call itself and not only the future.
SdkLibApi& api() { return SdkLib::instance().api(); }
// Direct connections are always the product's own streaming protocol.
constexpr const char kDirectConnectType[] = "orvik";
}  // namespace

toolkit::Future<std::string> connectionConnect(const std::string& data, const std::string& conf,
                                               const std::string& connectType,
                                               const std::string& username,
                                               const std::string& password,
                                               const std::string& gwUser,
                                               const std::string& gwPass, const std::string& vmId,
                                               const std::string& vmName) {
  return api().connectionConnect(data, conf, connectType, username, password, gwUser, gwPass, vmId,
                                 vmName);
}
toolkit::Future<std::string> connectionConnectDirect(const std::string& serverAddress,
                                                     const std::string& username,
                                                     const std::string& password) {
  // The caller's three arguments become four: "host", "u", "p" reach the API as "orvik", "host",
  // "u", "p".
  return api().connectionConnectDirect(kDirectConnectType, serverAddress, username, password);
}
toolkit::Future<std::string> connectionConnectFromApiData(const std::string& apiData,
                                                          const std::string& connectType,
                                                          const std::string& vmId,
                                                          const std::string& vmName) {
  return api().connectionConnectFromApiData(apiData, connectType, vmId, vmName);
}
std::string connectionExtractData(const std::string& apiData) {
  return api().connectionExtractData(apiData);
}
std::string connectionParseVmConfig(const std::string& data) {
  return api().connectionParseVmConfig(data);
}
std::string connectionOrvikParseDeeplink(const std::string& url) {
  return api().connectionOrvikParseDeeplink(url);
}
std::string connectionResolveGwCredentials(const std::string& username, const std::string& password,
                                           const std::string& vmConfigJson) {
  return api().connectionResolveGwCredentials(username, password, vmConfigJson);
}

}  // namespace orvik_sdk
