// Each definition must match the declaration the table generated for it, so
// a change of wire types in the table fails here until it is followed.
#include "orvik_sdk/sdk_lib_api_impl.h"

namespace orvik_sdk {

using toolkit::Future;
using std::optional;
using std::string;

// ---- orvik_api ----------------------------------------------------------------

Future<string> SdkLibApiImpl::apiChangePassword(const string& oldPassword, const string& newPassword) {
  // The function tag selects the table entry, so the body only supplies the values in table order.
  // Both passwords are strings and a swap would still compile: old first, new second.
  return _dispatcher.execute<fn::apiChangePassword>(oldPassword, newPassword);
}
// This class keeps no copy of the token, so there is nothing local to reset.
void SdkLibApiImpl::apiClearToken() { _dispatcher.execute<fn::apiClearToken>(); }
string SdkLibApiImpl::apiGetBaseUrl() { return _dispatcher.execute<fn::apiGetBaseUrl>(); }
Future<string> SdkLibApiImpl::apiGetDomainList() { return _dispatcher.execute<fn::apiGetDomainList>(); }
Future<string> SdkLibApiImpl::apiGetSnapshotList(const string& vmId) {
  return _dispatcher.execute<fn::apiGetSnapshotList>(vmId);
}
string SdkLibApiImpl::apiGetToken() { return _dispatcher.execute<fn::apiGetToken>(); }
Future<string> SdkLibApiImpl::apiGetVmConfig(const string& vmId, const optional<string>& connectType) {
  // The optional goes on as it is, so std::nullopt and an empty string remain different arguments.
  return _dispatcher.execute<fn::apiGetVmConfig>(vmId, connectType);
}
Future<string> SdkLibApiImpl::apiGetVmList() { return _dispatcher.execute<fn::apiGetVmList>(); }
// The returned text is passed up unread; this method does not turn an error text into an
// exception.
string SdkLibApiImpl::apiInit(const string& baseUrl) { return _dispatcher.execute<fn::apiInit>(baseUrl); }
// Asks the library each time; no flag is kept here that apiInit would have to update.
bool SdkLibApiImpl::apiIsInitialized() { return _dispatcher.execute<fn::apiIsInitialized>(); }
Future<string> SdkLibApiImpl::apiLogin(const string& username, const string& password,
                                       const optional<string>& loginType) {
  // An absent loginType is sent as absent; no default such as "normal" is filled in here.
  return _dispatcher.execute<fn::apiLogin>(username, password, loginType);
}
Future<string> SdkLibApiImpl::apiQrGenerate() { return _dispatcher.execute<fn::apiQrGenerate>(); }
Future<string> SdkLibApiImpl::apiQrStatus(const string& sessionId) {
  return _dispatcher.execute<fn::apiQrStatus>(sessionId);
}
Future<string> SdkLibApiImpl::apiRegister(const string& username, const string& password,
                                          const string& nickname, const string& domain) {
  // Four strings in a row that the compiler cannot tell apart, so the order username, password,
  // nickname, domain must be kept by hand.
  return _dispatcher.execute<fn::apiRegister>(username, password, nickname, domain);
}
Future<string> SdkLibApiImpl::apiRollbackSnapshot(const string& vmId, const string& snapshotName) {
  return _dispatcher.execute<fn::apiRollbackSnapshot>(vmId, snapshotName);
}
void SdkLibApiImpl::apiSetToken(const string& token) { _dispatcher.execute<fn::apiSetToken>(token); }
// The one future in this class that holds a bool. Besides true, a caller has two outcomes to
// handle: false and a failed future.
Future<bool> SdkLibApiImpl::apiTestConnection() { return _dispatcher.execute<fn::apiTestConnection>(); }
Future<string> SdkLibApiImpl::apiVmPowerAction(const string& vmId, const string& action) {
  // The action is free text and is not compared with a list of known actions here.
  return _dispatcher.execute<fn::apiVmPowerAction>(vmId, action);
}

// ---- config -----------------------------------------------------------------------

bool SdkLibApiImpl::configGetBool(const string& key, bool defaultValue) {
  // The default travels with the key, so the fallback is applied behind the call and not here.
  return _dispatcher.execute<fn::configGetBool>(key, defaultValue);
}
int32_t SdkLibApiImpl::configGetInt(const string& key, int32_t defaultValue) {
  return _dispatcher.execute<fn::configGetInt>(key, defaultValue);
}
string SdkLibApiImpl::configGetPassword() { return _dispatcher.execute<fn::configGetPassword>(); }
string SdkLibApiImpl::configGetPath() { return _dispatcher.execute<fn::configGetPath>(); }
string SdkLibApiImpl::configGetString(const string& key) {
  // Unlike the bool and int readers this takes no default, so a caller cannot name a fallback for
  // a missing key.
  return _dispatcher.execute<fn::configGetString>(key);
}
void SdkLibApiImpl::configInit() { _dispatcher.execute<fn::configInit>(); }
string SdkLibApiImpl::configSave() { return _dispatcher.execute<fn::configSave>(); }
void SdkLibApiImpl::configSetBool(const string& key, bool value) {
  // There is no result value, so a failure can only show as an exception.
  _dispatcher.execute<fn::configSetBool>(key, value);
}
string SdkLibApiImpl::configSetManyJson(const string& json) {
  // The JSON goes out as one text and is not parsed first, so malformed input is not caught at
  // this point.
  return _dispatcher.execute<fn::configSetManyJson>(json);
}
string SdkLibApiImpl::configSetPassword(const string& password) {
  return _dispatcher.execute<fn::configSetPassword>(password);
}
void SdkLibApiImpl::configSetString(const string& key, const string& value) {
  _dispatcher.execute<fn::configSetString>(key, value);
}

// ---- connection -------------------------------------------------------------------

Future<string> SdkLibApiImpl::connectionConnect(const string& data, const string& conf,
                                                const string& connectType, const string& username,
                                                const string& password, const string& gwUser,
                                                const string& gwPass, const string& vmId,
                                                const string& vmName) {
  // All nine arguments are strings, so a swapped pair compiles and goes wrong only at run time.
  // Check a change against the table's order, which the parameter list above follows.
  return _dispatcher.execute<fn::connectionConnect>(data, conf, connectType, username, password,
                                                    gwUser, gwPass, vmId, vmName);
}
Future<string> SdkLibApiImpl::connectionConnectDirect(const string& connectType,
                                                      const string& serverAddress,
                                                      const string& username, const string& password) {
  // connectType comes first here although callers of the public wrapper do not pass it; the
  // wrapper fills it in.
  return _dispatcher.execute<fn::connectionConnectDirect>(connectType, serverAddress, username, password);
}
Future<string> SdkLibApiImpl::connectionConnectFromApiData(const string& apiData,
                                                           const string& connectType,
                                                           const string& vmId, const string& vmName) {
  // Takes the server's answer whole, so conf and the user names and passwords are not separate
  // arguments as they are in connectionConnect.
  return _dispatcher.execute<fn::connectionConnectFromApiData>(apiData, connectType, vmId, vmName);
}
string SdkLibApiImpl::connectionExtractData(const string& apiData) {
  // A failure can arrive as ordinary text beginning "error:". Nothing here tests for it, so the
  // caller has to.
  return _dispatcher.execute<fn::connectionExtractData>(apiData);
}
string SdkLibApiImpl::connectionParseVmConfig(const string& data) {
  return _dispatcher.execute<fn::connectionParseVmConfig>(data);
}
string SdkLibApiImpl::connectionOrvikParseDeeplink(const string& url) {
  // A bad link can answer a JSON object holding "error", so the caller must look at the result
  // before using it as a payload.
  return _dispatcher.execute<fn::connectionOrvikParseDeeplink>(url);
}
string SdkLibApiImpl::connectionResolveGwCredentials(const string& username, const string& password,
                                                     const string& vmConfigJson) {
  // vmConfigJson is the whole parse result, not just the "conf" part that connectionConnect takes.
  return _dispatcher.execute<fn::connectionResolveGwCredentials>(username, password, vmConfigJson);
}

// ---- initApp, log, system -----------------------------------------------------------

void SdkLibApiImpl::initApp() { _dispatcher.execute<fn::initApp>(); }
// The level is passed on as given and is not clamped to the range 0 to 4.
void SdkLibApiImpl::logInit(int32_t level) { _dispatcher.execute<fn::logInit>(level); }
void SdkLibApiImpl::logSetLevel(int32_t level) { _dispatcher.execute<fn::logSetLevel>(level); }
void SdkLibApiImpl::logWrite(int32_t level, const string& target, const string& message) {
  // No level test is made here, so a line that the current level suppresses still costs a
  // dispatch.
  _dispatcher.execute<fn::logWrite>(level, target, message);
}
string SdkLibApiImpl::systemDecodeVmName(const string& rawName) {
  return _dispatcher.execute<fn::systemDecodeVmName>(rawName);
}
// "none" comes back as ordinary text, so a caller must compare with it before treating the result
// as an address.
string SdkLibApiImpl::systemGetMacAddress() { return _dispatcher.execute<fn::systemGetMacAddress>(); }

}  // namespace orvik_sdk
