#include "orvik/pages/login/login_state.h"

#include <gio/gio.h>
#include <orvik_sdk/api/config.h>
#include <toolkit/debug_print.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/platform_utils.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

LogService& log() { return LogService::instance(); }

// Once per process, whatever screens come and go.
bool _autoLoginAttempted = false;

std::string trim(const std::string& s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(s.begin(), s.end(), notSpace);
  auto e = std::find_if(s.rbegin(), s.rend(), notSpace).base();
  return b < e ? std::string(b, e) : std::string();
}

// The MAC address is the MAC-mode password: a log line shows only its
// vendor half, wherever it appears in the text.
std::string maskMac(std::string text, const std::string& mac) {
  if (mac.empty()) return text;
  std::string masked = mac.size() >= 8 ? mac.substr(0, 8) + ":**:**:**" : std::string("**");
  std::string lowered = mac;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& needle : {mac, lowered}) {
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + masked.size()))
      text.replace(at, needle.size(), masked);
  }
  return text;
}

// The current local date and time as ISO 8601, to the millisecond.
std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

// Configuration reads that cannot take the screen down: without a bound SDK
// every key reads as its default.
template <class F>
auto readConfig(F f, decltype(f()) fallback) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

LoginPageState::LoginPageState(LoginHost& host, std::shared_ptr<AuthProvider> auth) : _host(host) {
  if (auth) setAuth(std::move(auth));
}

LoginPageState::~LoginPageState() {
  _configSubscription.cancel();
  _authSubscription.cancel();
}

void LoginPageState::start() {
  _checkPlatform().detach();
  _loadSavedCredentials();
  _configSubscription = ConfigService::instance().addListener([this] { _onConfigChanged(); });
}

bool LoginPageState::autoLoginAttempted() { return _autoLoginAttempted; }

bool LoginPageState::isLoading() const { return _auth && _auth->isLoading(); }

bool LoginPageState::macMode() {
  return readConfig([] { return ConfigService::instance().macModeEnabled(); }, false);
}
bool LoginPageState::thinMode() {
  return readConfig([] { return ConfigService::instance().thinMode(); }, false);
}
bool LoginPageState::hideSettings() {
  return readConfig([] { return ConfigService::instance().hideSetting(); }, false);
}

void LoginPageState::setAuth(std::shared_ptr<AuthProvider> auth) {
  if (!auth || auth == _auth) return;
  _auth = std::move(auth);
  _authSubscription = _auth->addListener([this] { changed(); });
}

std::shared_ptr<AuthProvider> LoginPageState::auth() {
  if (!_auth) setAuth(_host.findAuth());
  return _auth;
}

// ---- the boxes and the eye -----------------------------------------------------

void LoginPageState::setAutoLogin(bool on) {
  _autoLogin = on;
  if (on) _savePassword = true;
  changed();
}

void LoginPageState::setSavePassword(bool on) {
  _savePassword = on;
  if (!on) _autoLogin = false;
  changed();
}

void LoginPageState::toggleObscure() {
  _obscurePassword = !_obscurePassword;
  changed();
}

void LoginPageState::toggleThinModeExpanded() {
  _thinModeExpanded = !_thinModeExpanded;
  changed();
}

// ---- start-up ---------------------------------------------------------------------

void LoginPageState::_loadSavedCredentials() {
  auto& config = ConfigService::instance();
  _username = readConfig([&] { return config.username(); }, std::string());
  _savePassword = readConfig([&] { return config.savePassword(); }, false);
  _autoLogin = readConfig([&] { return config.autoLogin(); }, false);
  // Without a kept password the field keeps what it holds.
  if (_savePassword) _password = readConfig([] { return orvik_sdk::configGetPassword(); }, std::string());
  _host.fieldsLoaded();
  changed();
}

void LoginPageState::_onConfigChanged() {
  if (!alive()) return;
  log().info(LogCategory::system, "Config changed, refreshing login page UI");
  _loadSavedCredentials();
}

toolkit::Task<> LoginPageState::_checkPlatform() {
  try {
    bool tv = co_await PlatformUtils::isAndroidTV();
    _isAndroidTV = tv;
    changed();
    if (tv) log().info(LogCategory::system, "Running on Android TV platform");
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    log().error(LogCategory::system, "Failed to check platform", std::current_exception());
  }
}

// ---- the privacy gate and the automatic sign-in ----------------------------------

void LoginPageState::_checkPrivacyPolicy() {
  if (!alive()) return;
  auto& config = ConfigService::instance();
  if (readConfig([&] { return config.hasAcceptedPrivacyPolicy(); }, false)) {
    _attemptAutoLogin().detach();
    return;
  }
  log().info(LogCategory::system, "First time user, showing privacy policy");
  try {
    _host.showPrivacyPolicy([s = shown()] { recordPrivacyAcceptance(s).detach(); });
  } catch (const std::exception& e) {
    log().error(LogCategory::system, "Cannot show privacy policy", std::string(e.what()));
  }
}

// The agreement is recorded even when the screen has gone meanwhile; only the
// automatic sign-in needs the screen.
toolkit::Task<> LoginPageState::recordPrivacyAcceptance(Shown s) {
  auto& config = ConfigService::instance();
  try {
    co_await config.setAcceptedPrivacyPolicy();
    std::string acceptedAt = isoNow();
    co_await config.setPrivacyPolicyAcceptedDate(acceptedAt);
    log().info(LogCategory::system, "Privacy policy accepted");
  } catch (...) {
    log().error(LogCategory::system, "Failed to record privacy policy acceptance", std::current_exception());
    co_return;
  }
  if (s.alive()) s.state->_attemptAutoLogin().detach();
}

toolkit::Task<> LoginPageState::_attemptAutoLogin() {
  if (_autoLoginAttempted) {
    log().info(LogCategory::login, "Auto login already attempted in this session, skipping");
    co_return;
  }
  auto& config = ConfigService::instance();
  if (!readConfig([&] { return config.autoLogin(); }, false)) co_return;
  std::string username = readConfig([&] { return config.username(); }, std::string());
  std::string password = readConfig([] { return orvik_sdk::configGetPassword(); }, std::string());
  if (username.empty() || password.empty()) co_return;
  auto a = auth();
  if (!a) {
    log().error(LogCategory::login, "Auto login impossible: no sign-in state above the login screen",
                std::string("AuthProvider not provided"));
    co_return;
  }
  _autoLoginAttempted = true;
  log().info(LogCategory::login, "Attempting auto login (first time)");
  // Sent as stored; the sign-in state keeps what is to be kept. A failure
  // is silent: the button only stops spinning.
  bool ok = co_await a->login(username, password);
  if (ok) _host.showVmList();
}

// ---- sign-in ----------------------------------------------------------------------

toolkit::Task<> LoginPageState::_handleLogin() {
  // Enter in a field reaches here while the button is disabled: one sign-in
  // at a time, or the server sees the request twice.
  if (isLoading()) co_return;
  auto l = _host.l10n();
  auto& config = ConfigService::instance();
  const bool mac = macMode();
  std::string username, password, loginType;
  if (mac) {
    username = config.macUsername() + "@mac";
    password = config.macPassword();
    loginType = "mac";
    log().info(LogCategory::login, maskMac("Mac mode login - Username: " + username + ", MAC: " + config.macAddress(),
                                           config.macAddress()));
  } else {
    username = trim(_username);
    password = trim(_password);
    if (username.empty()) {
      (void)_host.showWarning(l->pleaseInputUsername());
      co_return;
    }
    if (password.empty()) {
      (void)_host.showWarning(l->pleaseInputPassword());
      co_return;
    }
    loginType = "normal";
  }
  auto a = auth();
  if (!a) {
    log().error(LogCategory::login, "Login impossible: no sign-in state above the login screen",
                std::string("AuthProvider not provided"));
    (void)_host.showError(l->loginFailed(), l->loginFailed());
    co_return;
  }
  // Named first: GCC 12 destroys a class prvalue handed to a coroutine twice.
  Shown s = shown();
  co_await signInAndStore(s, a, l, username, password, loginType, _autoLogin, _savePassword);
}

// Not bound to the screen: the choices are stored after a successful sign-in
// even when the screen has gone meanwhile.
toolkit::Task<> LoginPageState::signInAndStore(Shown s, std::shared_ptr<AuthProvider> a,
                                               std::shared_ptr<orvik_i18n::AppLocalizations> l, std::string username,
                                               std::string password, std::string loginType, bool autoLogin,
                                               bool savePassword) {
  std::optional<std::string> type = loginType;
  bool ok = co_await a->login(username, password, type);
  auto& config = ConfigService::instance();
  if (ok) {
    if (!macMode()) {
      // The boxes as they are now, when the screen is still there.
      if (s.alive()) {
        autoLogin = s.state->_autoLogin;
        savePassword = s.state->_savePassword;
      }
      try {
        co_await config.setUsername(username);
        co_await config.setAutoLogin(autoLogin);
        co_await config.setSavePassword(savePassword);
        // A named value: GCC 12 frees a conditional's temporary twice
        // when it is an argument of an awaited call.
        std::string kept = savePassword ? password : std::string();
        co_await config.setPassword(kept);
      } catch (...) {
        log().error(LogCategory::login, "Failed to store the sign-in choices", std::current_exception());
      }
    }
    if (s.alive()) s.state->_host.showVmList();
    co_return;
  }
  if (!s.alive()) co_return;
  const auto& reason = a->errorMessage();
  const std::string message = reason && !reason->empty() ? *reason : l->loginFailed();
  (void)s.state->_host.showError(message, l->loginFailed());
}

// ---- QR sign-in and the dialogs ----------------------------------------------------

void LoginPageState::_showQrLoginDialog() {
  try {
    _host.showQrLogin([s = shown()](const std::string& token, const std::string& username) {
      if (s.alive()) s.state->_handleQrLoginSuccess(token, username);
    });
  } catch (const std::exception& e) {
    log().error(LogCategory::login, "Cannot show QR login", std::string(e.what()));
  }
}

void LoginPageState::_handleQrLoginSuccess(const std::string& accessToken, const std::string& username) {
  // A token the SDK refuses is no sign-in: say so, store nothing, stay here.
  if (auto refused = ApiService::instance().setAccessToken(accessToken)) {
    if (auto a = auth()) a->setLoggedInWithToken(accessToken, username);
    auto l = _host.l10n();
    (void)_host.showError(*refused, l->loginFailed());
    return;
  }
  // Marking the state signed in may take this screen, and this state, away
  // at once: nothing below touches this.
  auto s = shown();
  std::string name = username;
  if (auto a = auth()) a->setLoggedInWithToken(accessToken, name);
  storeQrUser(s, name).detach();
}

toolkit::Task<> LoginPageState::storeQrUser(Shown s, std::string username) {
  auto& config = ConfigService::instance();
  if (!macMode()) {
    try {
      co_await config.setUsername(username);
    } catch (...) {
      log().error(LogCategory::login, "Failed to store the QR user name", std::current_exception());
    }
  }
  log().info(LogCategory::login, "QR login success: " + username);
  if (s.alive()) s.state->_host.showVmList();
}

void LoginPageState::_openRegistration() {
  try {
    _host.openRegistration();
  } catch (const std::exception& e) {
    log().error(LogCategory::login, "Cannot show registration", std::string(e.what()));
  }
}

void LoginPageState::_openSettings() { _host.openSettings(); }
void LoginPageState::_openDirectConnect() { _host.openDirectConnect(); }
void LoginPageState::_openNetworkSettings() { toolkit::debugPrint("network settings"); }

// ---- the thin client's local actions ------------------------------------------------

toolkit::Task<> LoginPageState::_confirmPowerAction(bool reboot) {
  auto l = _host.l10n();
  // Every argument of an awaited call is a named local: GCC 12 mishandles
  // temporaries (a braced list, a conditional) in an awaited expression.
  const std::string word = reboot ? l->reboot() : l->shutdown();
  std::vector<std::string> arguments(1, reboot ? "reboot" : "poweroff");
  const std::string failedPrefix = reboot ? "Reboot failed: " : "shutdown failed: ";
  // One catalog message with the action in it: "confirm" + action + "?"
  // reads right in Chinese and English only.
  const std::string question = l->confirmActionQuestion(word);
  bool confirmed = co_await _host.confirm(question, word);
  if (!confirmed) co_return;
  log().info(LogCategory::system, reboot ? "User requested reboot" : "User requested shutdown");
  std::string failure;
  try {
    // An argument vector, never a shell line.
    std::string program = kSystemctl;
    co_await runProgram(program, arguments);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = describeError(std::current_exception());
  }
  if (failure.empty()) co_return;
  log().error(LogCategory::system, reboot ? "Failed to reboot" : "Failed to Poweroff", failure);
  (void)_host.showError(failedPrefix + failure, "Error");
}

void LoginPageState::_restartApp() {
  log().info(LogCategory::system, "User requested restart app");
  try {
    toolkit::flushDebugPrint();
    _host.exitProcess(0);
  } catch (...) {
    log().error(LogCategory::system, "Failed to restart app", std::current_exception());
  }
}

toolkit::Future<void> LoginPageState::runProgram(std::string program, std::vector<std::string> args) {
  toolkit::Promise<void> promise;
  auto future = promise.future();
  std::vector<const char*> argv;
  argv.push_back(program.c_str());
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
  if (!process) {
    std::string message = error ? error->message : "the program could not be started";
    g_clear_error(&error);
    promise.setError(std::make_exception_ptr(std::runtime_error(message)));
    return future;
  }
  auto* waiting = new toolkit::Promise<void>(promise);
  g_subprocess_wait_async(
      process, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<toolkit::Promise<void>> done(static_cast<toolkit::Promise<void>*>(data));
        GError* waitError = nullptr;
        g_subprocess_wait_finish(G_SUBPROCESS(source), result, &waitError);
        g_clear_error(&waitError);
        g_object_unref(source);
        done->setValue();
      },
      waiting);
  return future;
}

}  // namespace orvik
