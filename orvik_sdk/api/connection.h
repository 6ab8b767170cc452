// Connection data and viewer launches. A connect result is the JSON text
// "Success" or an object holding "Success", "AuthFailed" {"username"} or
// "Error". Every call throws the bridge's StateError before the library is
// bound.
#pragma once

#include <string>

#include <toolkit/future.h>

namespace orvik_sdk {

// conf: the "conf" JSON text that connectionParseVmConfig answered.
toolkit::Future<std::string> connectionConnect(const std::string& data, const std::string& conf,
                                               const std::string& connectType,
                                               const std::string& username,
                                               const std::string& password,
                                               const std::string& gwUser,
                                               const std::string& gwPass, const std::string& vmId,
                                               const std::string& vmName);
// Always a connection of the product's own kind, "orvik", to serverAddress.
toolkit::Future<std::string> connectionConnectDirect(const std::string& serverAddress,
                                                     const std::string& username,
                                                     const std::string& password);
// apiData: the server's whole connection-data answer.
toolkit::Future<std::string> connectionConnectFromApiData(const std::string& apiData,
                                                          const std::string& connectType,
                                                          const std::string& vmId,
                                                          const std::string& vmName);
// The connection data, or a text beginning "error:".
std::string connectionExtractData(const std::string& apiData);
// A JSON object holding "conf".
std::string connectionParseVmConfig(const std::string& data);
// The deep-link payload, or a JSON object holding "error".
std::string connectionOrvikParseDeeplink(const std::string& url);
// {gwuser, gwpass}; vmConfigJson is what connectionParseVmConfig answered.
std::string connectionResolveGwCredentials(const std::string& username, const std::string& password,
                                           const std::string& vmConfigJson);

}  // namespace orvik_sdk
