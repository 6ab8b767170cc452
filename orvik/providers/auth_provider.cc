/*
 * Keeps the observable sign-in flags in step with ApiService, which holds the token and makes the
 * server calls. login(), setLoggedInWithToken() and logout() set the flags first and notify
 * listeners afterwards, so a listener reads settled values. init() installs the callback through
 * which a lost session comes back here as logout(), so it has to run before a 401 can sign the
 * user out.
 */
#include "orvik/providers/auth_provider.h"

#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"

namespace orvik {
namespace {
LogService& log() { return LogService::instance(); }
}  // namespace

AuthProvider::~AuthProvider() {
  // The callback points at this state; a later 401 must not reach a dead one.
  ApiService::instance().onUnauthorized = nullptr;
}

toolkit::Task<> AuthProvider::init() {
  try {
    ApiService::instance().onUnauthorized = [this] {
      log().warn(LogCategory::login, "Received 401, auto logout triggered");
      // The callback is synchronous and cannot await, so the logout task is detached.
      logout().detach();
    };
    const auto& token = ApiService::instance()._accessToken;
    if (token && !token->empty()) {
      _isLoggedIn = true;
      log().info(LogCategory::login, "Authentication state restored from storage");
    } else {
      log().debug(LogCategory::login, "No stored authentication found");
    }
  } catch (...) {
    try {
      log().error(LogCategory::login, "Failed to restore authentication state", std::current_exception());
    } catch (...) {
    }
  }
  // Reached after a failure too: the flag says that the check is over, not that a session was
  // found. The inner try above keeps a throwing logger from skipping it.
  _isInitialized = true;
  notifyListeners();
  co_return;
}

toolkit::Task<bool> AuthProvider::login(std::string username, std::string password,
                                        std::optional<std::string> loginType) {
  _isLoading = true;
  _errorMessage.reset();
  notifyListeners();
  try {
    auto response = co_await ApiService::instance().login(username, password, loginType);
    // A success without data counts as a failure as well. The server's own message is kept when
    // there is one, else a fixed text.
    if (!response.success || !response.data) {
      _errorMessage = response.message.value_or("Login failed");
      log().warn(LogCategory::login, "Login failed: " + *_errorMessage);
      _isLoading = false;
      notifyListeners();
      co_return false;
    }
    _isLoggedIn = true;
    auto& config = ConfigService::instance();
    co_await config.setUsername(username);
    if (config.savePassword()) co_await config.setPassword(password);
    log().info(LogCategory::login, "User logged in: " + username);
    _isLoading = false;
    notifyListeners();
    co_return true;
  } catch (...) {
    auto error = std::current_exception();
    _errorMessage = "Network error: " + describeError(error);
    log().error(LogCategory::login, "Login exception", error);
    _isLoading = false;
    notifyListeners();
    co_return false;
  }
}

void AuthProvider::setLoggedInWithToken(const std::string& accessToken, const std::string& username) {
  // The caller handed the token to ApiService first; when the SDK refused it,
  // there is no session to be signed in to.
  if (ApiService::instance()._accessToken != accessToken) {
    // A refused token leaves ApiService holding none, and an empty optional differs from every
    // string, so that case ends here just like a mismatch.
    _isLoggedIn = false;
    _errorMessage = "Access token refused";
    log().warn(LogCategory::login, "QR sign-in refused: its access token was not accepted");
    notifyListeners();
    return;
  }
  _errorMessage.reset();
  _isLoggedIn = true;
  log().info(LogCategory::login, "User logged in via QR: " + username);
  notifyListeners();
}

toolkit::Task<> AuthProvider::logout() {
  _isLoggedIn = false;
  ApiService::instance().clearAccessToken();
  log().info(LogCategory::login, "User logged out");
  notifyListeners();
  co_return;
}

}  // namespace orvik
