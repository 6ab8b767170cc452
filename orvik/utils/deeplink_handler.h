#pragma once
// Deep links ("orvik://", "reruvozovid://") carry a ready connection with
// its credentials, so a link's text is never written to a log or the
// console: describe() gives its scheme and a short fingerprint instead.
//
// A launch outlives any one widget of the screen that started it (the shell
// rebuilds its router when the configuration changes), so a flow is handed a
// DeepLinkOwner: the owner's lifetime and what it offers (the credential
// dialog). The flow asks the owner only while it is alive; once it is gone
// the flow ends with "connection_cancelled", putting the configuration back.

#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <map>
#include <optional>
#include <string>

#include "orvik/models/vm_model.h"

namespace orvik {

enum class DeepLinkHandleResult { success, invalid, expired, error };
const char* deepLinkHandleResultName(DeepLinkHandleResult r);

using Credentials = std::map<std::string, std::string>;  // "username", "password"

// What a launch needs of the screen it runs for.
class DeepLinkHost {
 public:
  virtual ~DeepLinkHost() = default;
  // The credential retry dialog, prefilled with the reported user name; no
  // value when the user cancelled.
  virtual toolkit::Task<std::optional<Credentials>> askCredentials(VmModel vm, std::string username) = 0;
};

struct DeepLinkOwner {
  toolkit::LifetimeToken lifetime;  // the host may be used while this is alive
  DeepLinkHost* host = nullptr;
  bool alive() const { return host && lifetime.alive(); }
};

// One parsed connect answer of the SDK.
enum class ConnResultKind { success, authFailed, error };
struct ConnResult {
  ConnResultKind kind = ConnResultKind::error;
  std::string message;   // error text
  std::string username;  // reported with an authentication failure
};

// The age check of a payload. Throws std::invalid_argument when "timestamp"
// or "expiresIn" is present but not an integer.
struct DeepLinkAge {
  bool expired = false;
  double ageSeconds = 0;  // meaningful when the payload has a timestamp
  int64_t lifetimeSeconds = 15;
  std::string warning() const;  // the expiry warning line
};

class DeepLinkHandler {
 public:
  // True when the text, without surrounding white space, begins with one of
  // the two schemes.
  static bool isDeepLink(const std::string& text);
  // "orvik:// link #1a2b3c4d" (the first 8 hex digits of its SHA-256); a
  // text that is no link is described by its length only.
  static std::string describe(const std::string& text);

  // The SDK's decoding of the link, or none (decoding error, not an object).
  static std::optional<Json> parseDeepLink(const std::string& link);
  static DeepLinkAge checkAge(const Json& payload, int64_t nowMillis);
  static DeepLinkAge checkAge(const Json& payload);
  // "data" is an object and "connectType" a non-empty text.
  static bool isComplete(const Json& payload);
  static ConnResult parseConnectionResult(const std::string& answer);

  // A link handed to the running application.
  static toolkit::Task<DeepLinkHandleResult> handleDeepLink(DeepLinkOwner owner, std::string link);

  // Launches the payload's connection, asking for credentials again while
  // the SDK reports an authentication failure. Answers "ok", the SDK's
  // error text, "connection_error", "connection_cancelled" or
  // "connection_error: <reason>"; never throws.
  static toolkit::Task<std::string> connectFromPayloadWithAuthRetry(DeepLinkOwner owner, std::string connectType,
                                                                     Json data, std::optional<std::string> server,
                                                                     std::string vmId);

  // How long one SDK launch is waited for before it counts as started.
  static unsigned launchWaitMs();
  static void setLaunchWaitForTesting(unsigned ms);

 private:
  static toolkit::Task<std::string> _retryConnectWithCredentials(std::string apiData, std::string connectType,
                                                                  std::string vmId, std::string username,
                                                                  std::string password);
};

}  // namespace orvik
