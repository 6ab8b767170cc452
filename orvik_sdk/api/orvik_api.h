// The SDK's server client. Every JSON answer is a text holding JSON; a
// transport failure fails the call with a NativeFailure. Every function
// throws the bridge's StateError before SdkRuntimeService::ensureInitialized
// has bound the library.
#pragma once

#include <optional>
#include <string>

#include <toolkit/future.h>

namespace orvik_sdk {

// {success, message}
toolkit::Future<std::string> apiChangePassword(const std::string& oldPassword,
                                               const std::string& newPassword);
void apiClearToken();
// The base URL of the current server client.
std::string apiGetBaseUrl();
// A list of {domain}.
toolkit::Future<std::string> apiGetDomainList();
// A list of {name, snaptime, description}.
toolkit::Future<std::string> apiGetSnapshotList(const std::string& vmId);
// The access token, empty when there is none (also after an HTTP 401).
std::string apiGetToken();
// {success, message, data}; without a connection kind the server chooses.
toolkit::Future<std::string> apiGetVmConfig(const std::string& vmId,
                                            const std::optional<std::string>& connectType);
// A list of desktop objects.
toolkit::Future<std::string> apiGetVmList();
// Replaces the server client; empty on success, else an error text.
std::string apiInit(const std::string& baseUrl);
bool apiIsInitialized();
// The login response; the login type ("normal", "mac") may be absent.
toolkit::Future<std::string> apiLogin(const std::string& username, const std::string& password,
                                      const std::optional<std::string>& loginType);
// {success, message, data: {sessionId, qrDataUrl, expireAt}}
toolkit::Future<std::string> apiQrGenerate();
// {success, message, data: {status, accessToken, username}}
toolkit::Future<std::string> apiQrStatus(const std::string& sessionId);
// {success, message}
toolkit::Future<std::string> apiRegister(const std::string& username, const std::string& password,
                                         const std::string& nickname, const std::string& domain);
// {success, message}
toolkit::Future<std::string> apiRollbackSnapshot(const std::string& vmId,
                                                 const std::string& snapshotName);
void apiSetToken(const std::string& token);
// Whether the current server answers.
toolkit::Future<bool> apiTestConnection();
// {success, message}
toolkit::Future<std::string> apiVmPowerAction(const std::string& vmId, const std::string& action);

}  // namespace orvik_sdk
