// The management server client (docs/management-api.md). One shared base URL
// and token; every request uses its own libcurl handle, so requests run in
// parallel on any threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvik::sdk::impl::api {

std::string init(const std::string& baseUrl);  // "" or an error text; drops the token
bool isInitialized();
std::string baseUrl();
void setToken(const std::string& token);
std::string token();
void clearToken();
void shutdown();
// Running requests end at once with an error; later ones fail. For the end
// of the process.
void abandonRequests();

std::string login(const std::string& username, const std::string& password,
                  const std::optional<std::string>& loginType);
std::string registerUser(const std::string& username, const std::string& password,
                         const std::string& nickname, const std::string& domain);
std::string domainList();
std::string vmList();
std::string vmConfig(const std::string& vmId, const std::optional<std::string>& connectType);
std::string vmPowerAction(const std::string& vmId, const std::string& action);
std::string snapshotList(const std::string& vmId);
std::string rollbackSnapshot(const std::string& vmId, const std::string& snapshot);
std::string changePassword(const std::string& oldPassword, const std::string& newPassword);
std::string qrGenerate();
std::string qrStatus(const std::string& sessionId);
bool testConnection();

// For tests: shorter bounds than the defaults (10 s to connect, 30 s in all).
void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

}  // namespace orvik::sdk::impl::api
