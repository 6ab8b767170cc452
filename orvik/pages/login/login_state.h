#pragma once
// The sign-in screen's state and flows, apart from its widgets: the typed
// name and password, the two check boxes, the first-run privacy gate, the
// one automatic sign-in of the process, sign-in by name and password or by
// the machine (MAC mode), QR sign-in, and the thin client's local actions.
//
//   LoginPageState state(host);            // host: the widget
//   auto sub = state.addListener([&] { redraw(); });
//   state.start();                         // probe, saved values, listener
//   state._checkPrivacyPolicy();           // after the first frame
//   state._handleLogin().detach();         // the button, Enter in a field
//
// What a flow needs of the screen (a message, a confirmation, a dialog,
// navigation) it asks of its LoginHost. A new state is made for every
// sign-in screen and dies with it; once it is gone no flow shows, opens or
// navigates anything. What the user has decided is stored even after the
// screen has gone: the privacy agreement, and the choices of a successful
// sign-in (the router leaves the screen as soon as the sign-in state says
// signed in).

#include <toolkit/broadcast.h>
#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class AuthProvider;

class LoginHost {
 public:
  using QrSuccess = std::function<void(const std::string& accessToken, const std::string& username)>;

  virtual ~LoginHost() = default;
  virtual std::shared_ptr<orvik_i18n::AppLocalizations> l10n() = 0;
  // The one sign-in state of the shell above the screen, or nullptr.
  virtual std::shared_ptr<AuthProvider> findAuth() = 0;

  // Each completes when the user has closed the message.
  virtual toolkit::Future<void> showWarning(const std::string& message) = 0;
  virtual toolkit::Future<void> showError(const std::string& message, const std::string& title) = 0;
  // True only for the confirming button.
  virtual toolkit::Future<bool> confirm(const std::string& message, const std::string& title) = 0;

  // The first-run decision, which only its buttons close; onAgree runs once
  // it has closed by agreement. Throws when it cannot be shown.
  virtual void showPrivacyPolicy(std::function<void()> onAgree) = 0;
  // The QR dialog; onSuccess runs once it has closed after a confirmed
  // sign-in. Throws when it cannot be shown.
  virtual void showQrLogin(QrSuccess onSuccess) = 0;
  // The registration form as a dialog. Throws when it cannot be shown.
  virtual void openRegistration() = 0;
  // Pushed above the screen, which is shown again when they close.
  virtual void openSettings() = 0;
  virtual void openDirectConnect() = 0;
  // Replaces the screen with the desktop list.
  virtual void showVmList() = 0;
  // The fields were filled from the configuration: the widget takes the
  // texts and chooses where the keyboard starts.
  virtual void fieldsLoaded() = 0;
  // Ends the process; whatever supervises a thin client starts it again.
  virtual void exitProcess(int status) = 0;
};

class LoginPageState : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  explicit LoginPageState(LoginHost& host, std::shared_ptr<AuthProvider> auth = nullptr);
  ~LoginPageState() override;

  // In this order: the platform probe starts, the saved values are loaded,
  // the configuration is listened to.
  void start();

  // ---- what the screen draws ----
  const std::string& username() const { return _username; }
  const std::string& password() const { return _password; }
  bool autoLogin() const { return _autoLogin; }
  bool savePassword() const { return _savePassword; }
  bool obscurePassword() const { return _obscurePassword; }
  bool thinModeExpanded() const { return _thinModeExpanded; }
  bool isAndroidTV() const { return _isAndroidTV; }
  // The sign-in state is busy: the button is disabled and spins.
  bool isLoading() const;
  // Read afresh at every call: a change shows at the next redraw.
  static bool macMode();
  static bool thinMode();
  static bool hideSettings();

  // ---- what the screen forwards ----
  void setUsername(std::string text) { _username = std::move(text); }
  void setPassword(std::string text) { _password = std::move(text); }
  // Signing in by itself needs the password kept, and the other way round.
  void setAutoLogin(bool on);
  void setSavePassword(bool on);
  void toggleObscure();
  void toggleThinModeExpanded();
  // The sign-in state, once the screen has found it; the busy look follows it.
  void setAuth(std::shared_ptr<AuthProvider> auth);

  void _loadSavedCredentials();
  void _onConfigChanged();
  toolkit::Task<> _checkPlatform();
  void _checkPrivacyPolicy();
  toolkit::Task<> _attemptAutoLogin();
  // Completes when the answer has been handled and the choices stored.
  toolkit::Task<> _handleLogin();
  void _showQrLoginDialog();
  void _handleQrLoginSuccess(const std::string& accessToken, const std::string& username);
  void _openRegistration();
  void _openSettings();
  void _openDirectConnect();
  void _openNetworkSettings();
  // The thin client's power-off (false) or reboot (true), after asking.
  toolkit::Task<> _confirmPowerAction(bool reboot);
  void _restartApp();

  // The one automatic sign-in of the process has started.
  static bool autoLoginAttempted();

  // The thin client's local power actions run this program with one
  // argument, found on PATH.
  static constexpr const char* kSystemctl = "systemctl";
  // Runs program with args (no shell: every argument reaches it as it is)
  // and completes when it has ended, whatever its status. Fails when the
  // program cannot be started.
  static toolkit::Future<void> runProgram(std::string program, std::vector<std::string> args);

 private:
  // What a flow that may outlive the screen needs: the state, and whether
  // it is still there. Not a Lifetime itself, so a coroutine taking it runs
  // to its end even after the screen has gone.
  struct Shown {
    LoginPageState* state;
    toolkit::LifetimeToken token;
    bool alive() const { return token.alive(); }
  };
  Shown shown() { return Shown{this, token()}; }
  static toolkit::Task<> signInAndStore(Shown s, std::shared_ptr<AuthProvider> auth,
                                        std::shared_ptr<orvik_i18n::AppLocalizations> l10n, std::string username,
                                        std::string password, std::string loginType, bool autoLogin,
                                        bool savePassword);
  static toolkit::Task<> recordPrivacyAcceptance(Shown s);
  static toolkit::Task<> storeQrUser(Shown s, std::string username);

  std::shared_ptr<AuthProvider> auth();
  void changed() { notifyListeners(); }

  LoginHost& _host;
  std::shared_ptr<AuthProvider> _auth;
  toolkit::Subscription _authSubscription;
  toolkit::Subscription _configSubscription;

  std::string _username;
  std::string _password;
  bool _autoLogin = false;
  bool _savePassword = false;
  bool _obscurePassword = true;
  bool _thinModeExpanded = false;
  bool _isAndroidTV = false;
};

}  // namespace orvik
