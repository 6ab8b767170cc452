#pragma once
// The desktop list's state and flows, apart from its widgets: the list and
// its filter, paging, the favourite and its one-time auto-connect, power
// actions, the top bar's actions and connecting.
//
//   VmListPageState state(host, auth);   // starts loading at once
//   auto sub = state.addListener([&] { redraw(); });
//   state.setGridWidth(width);           // on every layout
//   state._handleConnect(vm).detach();   // a tap on a card
//
// What a flow needs of the screen (messages, confirmations, the credential
// dialog, the sign-in screen) it asks of its VmListHost. Every flow is
// bound to the state's Lifetime: once the state is gone, a late answer
// changes nothing and opens nothing.

#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/models/vm_model.h"
#include "orvik/pages/vm_list/vm_connector.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class AuthProvider;

class VmListHost {
 public:
  virtual ~VmListHost() = default;
  virtual std::shared_ptr<orvik_i18n::AppLocalizations> l10n() = 0;
  virtual toolkit::Future<void> showSuccess(const std::string& message) = 0;
  virtual toolkit::Future<void> showError(const std::string& message, const std::optional<std::string>& title) = 0;
  // True only for the confirming button.
  virtual toolkit::Future<bool> confirm(const std::string& message, const std::string& title) = 0;
  virtual toolkit::Future<std::optional<Credentials>> askCredentials(const VmModel& vm,
                                                                     const std::string& username) = 0;
  // Replaces the screen with the sign-in screen.
  virtual void showLoginPage() = 0;
  virtual void openChangePassword() = 0;
};

class VmListPageState : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  // Starts the favourite service, the first load and the silent reload chain.
  VmListPageState(VmListHost& host, std::shared_ptr<AuthProvider> auth, bool start = true);
  ~VmListPageState() override;
  void start();

  // ---- what the screen draws ----
  const std::vector<VmModel>& vms() const { return *_vms; }
  bool isLoading() const { return _isLoading; }
  bool isConnecting() const { return _isConnecting; }
  bool isGettingConfig() const { return _isGettingConfig; }
  bool isPowerProcessing() const { return _isPowerProcessing; }
  bool busy() const { return _isConnecting || _isGettingConfig || _isPowerProcessing; }
  const std::string& loadingMessage() const { return _loadingMessage; }
  const std::string& username() const { return _username; }
  int currentPage() const { return _currentPage; }
  int pageSize() const { return _pageSize; }
  const std::optional<std::string>& favoriteVmId() const { return _favoriteVmId; }
  bool autoConnectChecked() const { return _autoConnectChecked; }

  static bool passesFilter(const VmModel& vm);
  static int _calculatePageSize(int width);
  int _totalPages() const;
  std::vector<VmModel> _currentPageVms() const;

  // ---- what the screen forwards ----
  // The grid area's width at this layout; a change of page size takes
  // effect after the current frame, keeping the first card of the page.
  void setGridWidth(int width);
  void setPage(int page);
  // Once the screen has its catalog.
  void _loadUsername();

  toolkit::Task<> _loadVmList(bool silent = false);
  toolkit::Task<> _initFavoriteService();
  toolkit::Task<> _checkAndAutoConnectFavorite();
  toolkit::Task<> _handlePowerAction(VmModel vm, std::string action);
  toolkit::Task<> _toggleFavorite(VmModel vm);
  toolkit::Task<> _handleConnect(VmModel vm, std::optional<std::string> connectionType = std::nullopt);
  toolkit::Task<> _handleLogout();
  toolkit::Task<> _handleReboot();
  toolkit::Task<> _handlePoweroff();
  void _handleChangePassword();
  void _showMessage(const std::string& message, bool isError = false);

  // Runs an external program and completes when it has ended; fails when it
  // cannot be started. Replaceable for tests.
  static std::function<toolkit::Future<void>(std::vector<std::string> argv)> runProgram;

  VmConnector& connector() { return *_connector; }
  // The silent reload's period.
  unsigned refreshIntervalMs = 60000;
  // The pause before the favourite connects by itself.
  unsigned autoConnectDelayMs = 500;

 private:
  void _startAutoRefresh();
  void changed() { notifyListeners(); }
  toolkit::Task<> _localPower(std::string action);

  VmListHost& _host;
  std::shared_ptr<AuthProvider> _auth;
  std::unique_ptr<VmConnector> _connector;

  // Shared with the reload in flight, which compares its answer with it
  // beside the main loop; never changed in place, only replaced.
  std::shared_ptr<const std::vector<VmModel>> _vms = std::make_shared<std::vector<VmModel>>();
  bool _isLoading = true;
  bool _isConnecting = false;
  bool _isGettingConfig = false;
  bool _isPowerProcessing = false;
  std::string _loadingMessage;
  std::string _username;
  int _currentPage = 1;
  int _pageSize = 4;
  bool _usernameLoaded = false;
  std::optional<std::string> _favoriteVmId;
  bool _autoConnectChecked = false;
  bool _pageChangePending = false;
};

}  // namespace orvik
