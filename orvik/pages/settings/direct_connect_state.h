#pragma once
// The direct connection screen's state and flows: three fields, the address
// rule, and one connection of the product's own kind through the SDK. No
// GTK here; direct_connect_page.h draws it.
//
// An attempt is bounded (kTimeoutMs) and can be abandoned with Cancel: the
// screen is idle again at once and the SDK's late answer is dropped, as the
// desktop list drops late answers of its connections. At the bound the
// attempt is reported as failed: the screen cannot tell whether the session
// came up, and says so rather than claiming a success.

#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvik/pages/settings/screen_host.h"

namespace orvik {

class DirectConnectState : public toolkit::Lifetime {
 public:
  static constexpr unsigned kTimeoutMs = 15000;

  // The address in host:port form, or none: see the screen's address rule.
  static std::optional<std::string> _validateAndNormalizeAddress(const std::string& text);
  // "ok" for the SDK's success answers (the JSON text "Success", or an object
  // holding "Success"), else the answer unchanged.
  static std::string _connectionResultToStatus(const std::string& answer);

  // The SDK call, replaceable in tests that need an answer that never comes.
  using Connect = std::function<toolkit::Future<std::string>(const std::string& address, const std::string& username,
                                                             const std::string& password)>;
  explicit DirectConnectState(Connect connect = {}, unsigned timeoutMs = kTimeoutMs);

  void attach(SettingsScreenHost* host) { _slot.attach(host); }
  void detach(SettingsScreenHost* host) { _slot.detach(host); }

  std::string address, username, password;
  bool isConnecting() const { return _isConnecting; }
  bool obscurePassword() const { return _obscurePassword; }
  void toggleObscure();

  toolkit::Task<> _handleDirectConnect();
  // While connecting: abandons the attempt (true). Idle: false, the caller leaves the screen.
  bool cancel();
  // Answers that came after their attempt had ended (Cancel or the bound).
  int droppedAnswers() const { return *_dropped; }

 private:
  struct Outcome {
    enum Kind { answered, failed, timedOut, cancelled } kind;
    std::string text;
  };

  HostSlot _slot;
  Connect _connect;
  unsigned _timeoutMs;
  bool _isConnecting = false;
  bool _obscurePassword = true;
  std::optional<toolkit::Promise<Outcome>> _attempt;
  toolkit::Timer _bound;
  // Shared with the call, which may outlive the screen.
  std::shared_ptr<int> _dropped = std::make_shared<int>(0);
};

}  // namespace orvik
