// Connection data preparation and viewer launches.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvik::sdk::impl::connection {

using Json = nlohmann::ordered_json;

// JSON text of any value, with malformed UTF-8 replaced rather than thrown on.
std::string dump(const Json& j);

// ---- data preparation (synchronous calls) ------------------------------------
std::string extractData(const std::string& apiData);
std::string parseVmConfig(const std::string& data);
std::string resolveGwCredentials(const std::string& username, const std::string& password,
                                 const std::string& vmConfigJson);

// ---- launches (blocking; run on the dispatcher's worker threads) -------------
struct Credentials {
  std::string username, password, gwUser, gwPass;
};

// data: the desktop's connection data object; conf: its viewer options
// (null when unknown). Answers a connect result.
std::string launch(const Json& data, const Json& conf, const std::string& connectType,
                   const std::optional<Credentials>& creds, const std::string& vmId,
                   const std::string& vmName);

std::string connectFromApiData(const std::string& apiData, const std::string& connectType,
                               const std::string& vmId, const std::string& vmName);
std::string connect(const std::string& data, const std::string& conf, const std::string& connectType,
                    const Credentials& creds, const std::string& vmId, const std::string& vmName);
std::string connectDirect(const std::string& connectType, const std::string& address,
                          const std::string& username, const std::string& password);

// Called by the deep-link decoder: a link found on this process's own command
// line makes this the process that runs that session.
void noteDecodedLink(const std::string& url);

// For tests: how long a viewer that tells nothing is watched before it
// counts as started (also the longest wait after an RDP session without NLA
// has become active), and how long a viewer that tells its connection (RDP,
// SPICE) is watched for it.
void setSettleTime(std::chrono::milliseconds ms);
void setConnectBound(std::chrono::milliseconds ms);

// Connect results.
std::string resultSuccess();
std::string resultError(const std::string& messageOrCode);
std::string resultAuthFailed(const std::string& username);

}  // namespace orvik::sdk::impl::connection
