#pragma once
// Connecting to a running desktop through the SDK, without any screen:
//
//   VmConnector connector;
//   std::string code = co_await connector.connectViaSdk(apiData, "freerdp3", vm, askCredentials);
//   if (code != "ok") show(VmConnector::localizeConnectionResult(l10n, code));
//
// The SDK starts the viewer and answers "Success", an authentication failure
// naming the user, or an error. A refused login asks for credentials through
// `askCredentials` and launches again with them, as often as the user
// answers. A launch that has not answered within `capMs` counts as success:
// its late answer is dropped. The result code is "ok", the SDK's error text,
// "connection_error", "connection_error: <why>" or "connection_cancelled".
//
// Coroutines of a connector end with it, so its owner (the screen) ending
// drops whatever the SDK answers afterwards.

#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "orvik/models/vm_model.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

using Credentials = std::map<std::string, std::string>;  // "username", "password"

// The SDK's launches; the real SDK unless a test wraps them.
struct ConnectionLauncher {
  std::function<toolkit::Future<std::string>(const std::string& apiData, const std::string& connectType,
                                             const std::string& vmId, const std::string& vmName)>
      fromApiData;
  std::function<toolkit::Future<std::string>(
      const std::string& data, const std::string& conf, const std::string& connectType, const std::string& username,
      const std::string& password, const std::string& gwUser, const std::string& gwPass, const std::string& vmId,
      const std::string& vmName)>
      connect;
  static ConnectionLauncher sdk();
};

class VmConnector : public toolkit::Lifetime {
 public:
  using AskCredentials =
      std::function<toolkit::Future<std::optional<Credentials>>(const VmModel& vm, const std::string& username)>;

  VmConnector() : launcher(ConnectionLauncher::sdk()) {}

  enum class ConnResultKind { success, authFailed, error };
  struct ConnResult {
    ConnResultKind kind = ConnResultKind::error;
    std::string username;  // of an authentication failure
    std::string message;   // of an error
  };

  static ConnResult parseConnectionResult(const std::string& outcome);
  static std::string localizeConnectionResult(const orvik_i18n::AppLocalizations& l10n, const std::string& code);
  // The kind to ask for: the caller's choice unchanged; else the pool's
  // connection type in lower case, unless it is missing, empty or "all",
  // when the configured kind serves.
  static std::string connectionKindFor(const VmModel& vm, const std::optional<std::string>& chosen,
                                       const std::string& configured);

  toolkit::Task<std::string> connectViaSdk(std::string apiData, std::string connectType, VmModel vm,
                                           AskCredentials askCredentials);
  // The second and later launches, with typed credentials. Throws when the
  // connection data cannot be prepared.
  toolkit::Task<std::string> retryConnectViaSdk(std::string apiData, std::string connectType, VmModel vm,
                                                std::string username, std::string password);

  unsigned capMs = 15000;
  ConnectionLauncher launcher;
};

}  // namespace orvik
