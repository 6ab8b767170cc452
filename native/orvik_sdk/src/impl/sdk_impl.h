// The SDK's inner working as plain blocking C++ calls, one per function of the
// function table. The dispatcher decodes the wire arguments, calls these, and
// encodes what they return; it runs the asynchronous ones on its worker
// threads, so every function here is safe to call from any thread at once.
//
// Failure contract: a function that cannot do its work throws (any
// std::exception). The dispatcher turns the exception into a native-failure
// result block whose text is what(). Answers the client is meant to read as
// data (an empty or error text, a JSON {success:false,...}, a connect result
// {"Error": ...}) are returned normally, never thrown.
//
// Wire types map as: text -> std::string (UTF-8), optional text ->
// std::optional<std::string>, bool -> bool, 32-bit integer -> int64_t (values
// outside the 32-bit range are clamped by these functions, so the dispatcher
// may narrow without checking), nothing -> void.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::sdk::impl {

// ---- life cycle ---------------------------------------------------------

// Run once when the library is bound (function 76). Initialises libcurl's
// global state and the log with its defaults. Idempotent.
void initApp();

// Called by the library's shutdown watcher: flushes the log, forgets the
// server client. Nothing may be called afterwards except initApp.
void shutdown();

// Called by the shutdown watcher first: server requests that are still
// running end at once with an error, and new ones fail, so that the
// process's end does not wait for a server.
void abandonPending();

// ---- module orvik_api -------------------------------------------------------
// Every JSON answer is a text holding JSON. Requests before apiInit, and
// transport failures (refused, TLS, time-out), throw.

std::string apiChangePassword(const std::string& oldPassword,
                              const std::string& newPassword);            // 1, async
void apiClearToken();                                                     // 2
std::string apiGetBaseUrl();                                              // 3: exactly the text given to apiInit
std::string apiGetDomainList();                                           // 4, async: [{domain}]
std::string apiGetSnapshotList(const std::string& vmId);                  // 5, async
std::string apiGetToken();                                                // 6: "" when none
std::string apiGetVmConfig(const std::string& vmId,
                           const std::optional<std::string>& connectType);// 7, async
std::string apiGetVmList();                                               // 8, async
std::string apiInit(const std::string& baseUrl);                          // 9: "" or an error text; drops the token
bool apiIsInitialized();                                                  // 10
std::string apiLogin(const std::string& username, const std::string& password,
                     const std::optional<std::string>& loginType);        // 12, async
std::string apiQrGenerate();                                              // 15, async
std::string apiQrStatus(const std::string& sessionId);                    // 17, async
std::string apiRegister(const std::string& username, const std::string& password,
                        const std::string& nickname,
                        const std::string& domain);                       // 18, async
std::string apiRollbackSnapshot(const std::string& vmId,
                                const std::string& snapshotName);         // 19, async
void apiSetToken(const std::string& token);                               // 20
bool apiTestConnection();                                                 // 21, async: false rather than throw
std::string apiVmPowerAction(const std::string& vmId,
                             const std::string& action);                  // 22, async

// ---- module config ----------------------------------------------------------
// Calls made before configInit load the store on first use.

bool configGetBool(const std::string& key, bool defaultValue);            // 25
int64_t configGetInt(const std::string& key, int64_t defaultValue);       // 27
std::string configGetPassword();                                          // 28
std::string configGetPath();                                              // 29
std::string configGetString(const std::string& key);                      // 32: "" when unset
void configInit();                                                        // 34
std::string configSave();                                                 // 40: "" or an error text
void configSetBool(const std::string& key, bool value);                   // 41
std::string configSetManyJson(const std::string& json);                   // 44: "" or an error text
std::string configSetPassword(const std::string& password);               // 45: "" or an error text
void configSetString(const std::string& key, const std::string& value);   // 47
// The key "password" is not kept in the file: configGetString/SetString and
// configSetManyJson route it to the password store (setting it to "" forgets it).

// ---- module connection ------------------------------------------------------
// Connect functions answer a connect result: "\"Success\"",
// {"AuthFailed":{"username":...}} or {"Error": message-or-code}; the codes
// are in connect_codes.h. They never throw for a viewer's failure.

std::string connectionConnect(const std::string& data, const std::string& conf,
                              const std::string& connectType,
                              const std::string& username, const std::string& password,
                              const std::string& gwUser, const std::string& gwPass,
                              const std::string& vmId,
                              const std::string& vmName);                 // 49, async
std::string connectionConnectDirect(const std::string& connectType,
                                    const std::string& serverAddress,
                                    const std::string& username,
                                    const std::string& password);         // 50, async
std::string connectionConnectFromApiData(const std::string& apiData,
                                         const std::string& connectType,
                                         const std::string& vmId,
                                         const std::string& vmName);      // 51, async
std::string connectionExtractData(const std::string& apiData);            // 52: data or "error: ..."
std::string connectionParseVmConfig(const std::string& data);             // 61: {"conf": ...}
std::string connectionOrvikParseDeeplink(const std::string& url);         // 66: payload or {"error": ...}
std::string connectionResolveGwCredentials(const std::string& username,
                                           const std::string& password,
                                           const std::string& vmConfigJson); // 68: {gwuser, gwpass}

// ---- module log -------------------------------------------------------------
// Levels: 0 error, 1 warning, 2 info, 3 debug, 4 trace. A line is written
// when its level is at most the level set by logInit/logSetLevel.

void logInit(int64_t level);                                              // 79
void logSetLevel(int64_t level);                                          // 81
void logWrite(int64_t level, const std::string& target,
              const std::string& message);                                // 82

// ---- module system ----------------------------------------------------------

std::string systemDecodeVmName(const std::string& rawName);               // 96
std::string systemGetMacAddress();                                        // 104: "aa:bb:..." or "none"

}  // namespace orvik::sdk::impl
