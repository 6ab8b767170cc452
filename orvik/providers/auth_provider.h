#pragma once
// The observable sign-in state. It holds no user record and no token: the
// token lives in ApiService, in memory only, so every run starts signed out.

#include <toolkit/change_notifier.h>
#include <toolkit/task.h>

#include <optional>
#include <string>

namespace orvik {

class AuthProvider : public toolkit::ChangeNotifier {
 public:
  bool isLoggedIn() const { return _isLoggedIn; }
  bool isLoading() const { return _isLoading; }
  const std::optional<std::string>& errorMessage() const { return _errorMessage; }
  bool isInitialized() const { return _isInitialized; }

  toolkit::Task<> init();
  toolkit::Task<bool> login(std::string username, std::string password,
                            std::optional<std::string> loginType = std::nullopt);
  // Signs in only with the token ApiService holds, so a token the SDK refused
  // leaves the user signed out with an error text.
  void setLoggedInWithToken(const std::string& accessToken, const std::string& username);
  toolkit::Task<> logout();

  ~AuthProvider() override;

 private:
  bool _isLoggedIn = false;
  bool _isLoading = false;
  std::optional<std::string> _errorMessage;
  bool _isInitialized = false;
};

}  // namespace orvik
