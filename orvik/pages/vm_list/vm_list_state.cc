/*
 * Loads the signed-in user's desktops, pages through them and carries out what is asked of them:
 * power actions, connecting, marking a favourite, signing out and powering the local machine. Work
 * runs as coroutines that set fields such as the busy flags and the loading text, then call
 * changed() so that a listener can redraw; dialogs and navigation go through the host. start()
 * launches the favourite lookup, the first load and a repeating silent reload, none waiting for
 * another. A load swaps in a new shared list, pulls the page number back into range and then gives
 * auto-connect its one chance. A connect request turns into a power action when the desktop is not
 * running.
 */
#include "orvik/pages/vm_list/vm_list_state.h"

#include <glib.h>
#include <toolkit/main_loop.h>
#include <toolkit/timer.h>

#include <algorithm>
#include <cmath>

#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/background_worker.h"
#include "orvik/services/config_service.h"
#include "orvik/services/favorite_vm_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

LogService& log() { return LogService::instance(); }

// The answer's "message" when it is a text that says something.
std::optional<std::string> messageOf(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("message");
  if (it == answer.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A missing "success", or one that is not a JSON boolean, counts as failure: {"success": 1} gives
// false. The type is checked before get<bool>(), which would throw on a string.
bool succeeded(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Signing out and forgetting the auto-connect belong together even when the
// screen goes away in between (signing out takes the screen away): this
// runs on by itself, bound to nothing.
toolkit::Task<> signOutAndForgetAutoConnect(std::shared_ptr<AuthProvider> auth, toolkit::Promise<void> done) {
  // The two steps have separate try blocks so that a failed logout still lets the auto-connect
  // flag be reset.
  try {
    if (auth) co_await auth->logout();
  } catch (...) {
    log().error(LogCategory::system, "Logout failed", std::current_exception());
  }
  try {
    co_await FavoriteVmService::instance().resetAutoConnectFlag();
    log().debug(LogCategory::system, "Auto-connect flag reset on logout");
  } catch (...) {
    log().warn(LogCategory::system,
               "Failed to reset auto-connect flag on logout: " + describeError(std::current_exception()));
  }
  // Reached whether or not the steps above failed, so _handleLogout, which waits on this promise,
  // always gets to go on.
  done.setValue();
}

// A long list takes a while to free: the last hold on it goes to the worker.
void releaseBesideMainLoop(std::shared_ptr<const std::vector<VmModel>> list) {
  // The reference moves into the job, which drops it on the worker; the lambda is mutable because
  // reset() changes its capture. Null and empty lists are cheap to free and are not posted.
  if (list && !list->empty()) BackgroundWorker::instance().post([list = std::move(list)]() mutable { list.reset(); });
}

// Starts a program without blocking the main loop. The future fails when the program cannot be
// started and completes once it exits, whatever its exit status. argv must not be empty, as its
// first entry is the program.
toolkit::Future<void> spawnAndWait(std::vector<std::string> argv) {
  toolkit::Promise<void> promise;
  auto future = promise.future();
  // These pointers reach into argv's strings, so argv must stay unchanged until the spawn call
  // returns. The closing null marks the end of the array for GLib.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the child for the watch below; without it GLib would reap the child
  // itself and the watch could not report its exit. SEARCH_PATH lets a bare name such as
  // "systemctl" be looked up in PATH.
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                     &error)) {
    std::string why = error ? error->message : "cannot start " + argv.front();
    if (error) g_error_free(error);
    promise.setError(std::make_exception_ptr(std::runtime_error(why)));
    return future;
  }
  // The C callback receives only a raw pointer, so a copy of the promise lives on the heap until
  // the callback's unique_ptr takes it over and frees it.
  auto* held = new toolkit::Promise<void>(promise);
  g_child_watch_add(
      pid,
      [](GPid child, gint, gpointer data) {
        std::unique_ptr<toolkit::Promise<void>> p(static_cast<toolkit::Promise<void>*>(data));
        g_spawn_close_pid(child);
        p->setValue();
      },
      held);
  return future;
}

}  // namespace

// Replaceable at run time: _localPower calls through this variable, so another function can stand
// in for really starting a program.
std::function<toolkit::Future<void>(std::vector<std::string>)> VmListPageState::runProgram = spawnAndWait;

VmListPageState::VmListPageState(VmListHost& host, std::shared_ptr<AuthProvider> auth, bool startNow)
    : _host(host), _auth(std::move(auth)), _connector(std::make_unique<VmConnector>()) {
  if (startNow) start();
}

VmListPageState::~VmListPageState() { releaseBesideMainLoop(std::move(_vms)); }

void VmListPageState::start() {
  _initFavoriteService().detach();
  _loadVmList().detach();
  _startAutoRefresh();
}

// Decides which desktops are kept in the list. A missing template id is read as 0 and so passes;
// only id 1 is dropped. It is handed to the loader and runs off the main loop, so it must depend
// on nothing but its argument.
bool VmListPageState::passesFilter(const VmModel& vm) {
  return vm.status != "unknown" && vm.templateId.value_or(0) != 1;
}

// Cards per page for a grid width, the smaller of two estimates and always 2 to 4. At 1000 the
// first gives 4 but the second floor(1020 / 320) = 3, so 3 is used. The result becomes 3 at 940
// and 4 at 1260.
int VmListPageState::_calculatePageSize(int width) {
  int a = width < 750 ? 2 : width < 1000 ? 3 : 4;
  int b = std::clamp(static_cast<int>(std::floor((width + 20) / 320.0)), 2, 4);
  return std::min(a, b);
}

// Rounds up: 9 desktops at 4 a page give (9 + 3) / 4 = 3. An empty list still counts as one page,
// which keeps the clamps to 1.._totalPages() valid.
int VmListPageState::_totalPages() const {
  if (_vms->empty()) return 1;
  return static_cast<int>((_vms->size() + _pageSize - 1) / _pageSize);
}

// Returns copies, so the result outlives a swap of the list. With 9 desktops, 4 a page and page 3,
// it covers index 8 up to 9, a single desktop. A page past the end gives an empty result.
std::vector<VmModel> VmListPageState::_currentPageVms() const {
  size_t start = static_cast<size_t>(std::max(0, _currentPage - 1)) * _pageSize;
  const auto& vms = *_vms;
  if (start >= vms.size()) return {};
  size_t end = std::min(vms.size(), start + _pageSize);
  return {vms.begin() + start, vms.begin() + end};
}

void VmListPageState::setGridWidth(int width) {
  if (width <= 0) return;
  int size = _calculatePageSize(width);
  if (size == _pageSize || _pageChangePending) return;
  _pageChangePending = true;
  // The frame being drawn keeps the old size.
  toolkit::postToMain([token = token(), this, width] {
    if (!token.alive()) return;
    _pageChangePending = false;
    int size = _calculatePageSize(width);
    if (size == _pageSize) return;
    // Keeps the first desktop of the old page in view. Page 3 at 4 a page starts at index 8; at 3
    // a page that is 8 / 3 + 1 = page 3, which shows indexes 6 to 8.
    int page = _pageSize * (_currentPage - 1) / size + 1;
    _pageSize = size;
    _currentPage = std::clamp(page, 1, _totalPages());
    changed();
  });
}

// Out-of-range pages are clamped rather than refused, so 0 leads to page 1. Listeners hear nothing
// when the page stays the same.
void VmListPageState::setPage(int page) {
  page = std::clamp(page, 1, _totalPages());
  if (page == _currentPage) return;
  _currentPage = page;
  changed();
}

void VmListPageState::_loadUsername() {
  if (_usernameLoaded) return;
  // Set before the read, so a failed read is not repeated; the localized word for a user then
  // stands in for the name.
  _usernameLoaded = true;
  std::string name;
  try {
    name = ConfigService::instance().username();
  } catch (...) {
    log().error(LogCategory::system, "Failed to read the user name", std::current_exception());
  }
  _username = name.empty() ? _host.l10n()->user() : name;
  changed();
}

// Callers get here after waiting on a service, hence the check that the state is still alive. The
// host's future is dropped: nobody waits for the message to be dismissed.
void VmListPageState::_showMessage(const std::string& message, bool isError) {
  if (!alive()) return;
  if (isError)
    (void)_host.showError(message, std::nullopt);
  else
    (void)_host.showSuccess(message);
}

toolkit::Task<> VmListPageState::_initFavoriteService() {
  try {
    auto& favourites = FavoriteVmService::instance();
    co_await favourites.init();
    _favoriteVmId = co_await favourites.getFavoriteVmId();
    log().debug(LogCategory::system, "Favorite VM loaded: " + _favoriteVmId.value_or("none"));
    changed();
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    log().error(LogCategory::system, "Failed to init favorite service", std::current_exception());
  }
}

void VmListPageState::_startAutoRefresh() {
  // The object comes in as a parameter, not a capture: a coroutine keeps its parameters in its own
  // frame, while captures would die with this temporary lambda at the first suspension. Each round
  // starts a reload without awaiting it and then arms the next round.
  [](VmListPageState* self) -> toolkit::Task<> {
    co_await toolkit::delay(self->refreshIntervalMs);
    self->_loadVmList(true).detach();
    self->_startAutoRefresh();
  }(this)
                                    .detach();
}

toolkit::Task<> VmListPageState::_loadVmList(bool silent) {
  if (!silent) {
    _isLoading = true;
    changed();
  }
  try {
    // The answer is decoded, filtered and compared with what is shown off the
    // main loop; an unchanged list comes back as the shown one and leaves the
    // screen untouched, which is what most silent reloads bring.
    auto shown = _vms;
    std::function<bool(const VmModel&)> keep = &VmListPageState::passesFilter;
    auto kept = co_await ApiService::instance().getVmList(std::move(keep), std::move(shown));
    // Ends the loading display and also tells whether it was on, since then a redraw is due even
    // if the list did not change.
    bool redraw = std::exchange(_isLoading, false);
    // Compares the pointers, not the contents; it relies on the loader handing back the very same
    // list when nothing changed.
    if (kept != _vms) {
      releaseBesideMainLoop(std::exchange(_vms, std::move(kept)));
      redraw = true;
    }
    // The list may have shrunk: on page 3 at 4 a page, going from 9 desktops to 8 leaves two
    // pages, so the page becomes 2.
    if (_currentPage > _totalPages()) {
      _currentPage = _totalPages();
      redraw = true;
    }
    if (redraw) changed();
    log().info(LogCategory::vm, "Loaded " + std::to_string(_vms->size()) + " VMs");
    // A thousand lines are only worth making when the debug level keeps them.
    const bool debugLogged = log().initialized() && log().enabled() && log().minLevel() >= 3;
    if (debugLogged)
      for (const auto& vm : *_vms)
        log().debug(LogCategory::vm, "VM: " + vm.vmname + ", supportRollback: " +
                                         (vm.supportRollback() ? "true" : "false") + ", poolData: " + vm.poolInfo.dump());
    co_await _checkAndAutoConnectFavorite();
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    log().error(LogCategory::vm, "Failed to load VM list", std::current_exception());
    // The list shown before the failure stays in place; only the loading display ends.
    _isLoading = false;
    changed();
  }
}

toolkit::Task<> VmListPageState::_checkAndAutoConnectFavorite() {
  if (_autoConnectChecked) co_return;
  // Set before the first wait, so a reload that gets here meanwhile cannot begin a second
  // auto-connect. It also means that a favourite absent from this first list is not looked for
  // again by this object.
  _autoConnectChecked = true;
  auto& favourites = FavoriteVmService::instance();
  auto id = co_await favourites.shouldAutoConnect();
  if (!id) co_return;
  const auto& vms = *_vms;
  auto it = std::find_if(vms.begin(), vms.end(), [&](const VmModel& vm) { return vm.vmid == *id; });
  if (it == vms.end()) {
    log().warn(LogCategory::connection, "Auto-connect to favorite VM failed: Favorite VM not found in list");
    co_return;
  }
  // Copied because a reload may replace the list during the waits below, leaving the iterator
  // dangling.
  VmModel vm = *it;
  log().info(LogCategory::connection, "⭐ Auto-connecting to favorite VM: " + vm.vmname + " (" + vm.vmid + ")");
  // Marked before the attempt, so it counts as done however the connection turns out.
  co_await favourites.markAsAutoConnected();
  co_await toolkit::delay(autoConnectDelayMs);
  co_await _handleConnect(vm);
}

// Shows the busy text while the service works, then reports the outcome. The arguments are taken
// by value because the coroutine still uses them after its caller has moved on.
toolkit::Task<> VmListPageState::_handlePowerAction(VmModel vm, std::string action) {
  auto l10n = _host.l10n();
  _isPowerProcessing = true;
  _loadingMessage = l10n->processingPower();
  changed();
  try {
    Json answer = co_await ApiService::instance().vmPowerAction(action, vm.vmid);
    _isPowerProcessing = false;
    changed();
    if (succeeded(answer)) {
      _showMessage(l10n->operationSuccess());
      // Reloads silently, so the desktop's new status appears without the loading display.
      co_await _loadVmList(true);
    } else {
      _showMessage(messageOf(answer).value_or(l10n->operationFailed()), true);
    }
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    _isPowerProcessing = false;
    changed();
    _showMessage(l10n->operationFailed() + ": " + describeError(std::current_exception()), true);
  }
}

toolkit::Task<> VmListPageState::_toggleFavorite(VmModel vm) {
  auto l10n = _host.l10n();
  try {
    bool now = co_await FavoriteVmService::instance().toggleFavorite(vm.vmid, vm.vmname);
    // One id is held, so marking another desktop replaces the earlier favourite on screen.
    _favoriteVmId = now ? std::optional<std::string>(vm.vmid) : std::nullopt;
    changed();
    _showMessage(now ? l10n->autoStartEnabled(vm.vmname) : l10n->autoStartDisabled(vm.vmname));
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    log().error(LogCategory::system, "Failed to toggle favorite", std::current_exception());
    _showMessage(l10n->operationFailed(), true);
  }
}

// Connects to a running desktop; a suspended one is resumed and one in another state is started,
// and in both cases the call ends there without connecting. A connection has two busy phases,
// fetching the configuration and then running the connector, each with its own flag and text.
toolkit::Task<> VmListPageState::_handleConnect(VmModel vm, std::optional<std::string> connectionType) {
  // Taps that arrive before the overlay is drawn start nothing more.
  if (busy()) co_return;
  if (vm.status == "suspended") {
    co_await _handlePowerAction(vm, "resume");
    co_return;
  }
  if (vm.status != "running") {
    co_await _handlePowerAction(vm, "start");
    co_return;
  }
  auto l10n = _host.l10n();
  try {
    std::string configured = "freerdp3";
    // Failing to read the configured type is not fatal: the default set above remains, and an
    // empty setting falls back to it as well.
    try {
      configured = ConfigService::instance().connecttype();
    } catch (...) {
    }
    std::string kind = VmConnector::connectionKindFor(vm, connectionType, configured.empty() ? "freerdp3" : configured);
    _isGettingConfig = true;
    _loadingMessage = l10n->gettingVmConfig();
    changed();
    Json config = co_await ApiService::instance().getVmConfig(vm.vmid, kind);
    _isGettingConfig = false;
    changed();
    if (!succeeded(config)) {
      _showMessage(messageOf(config).value_or(l10n->getConfigFailed()), true);
      co_return;
    }
    _isConnecting = true;
    _loadingMessage = l10n->connecting();
    changed();
    auto data = config.find("data");
    // Checked before the connector is given the configuration; the throw lands in the catch-all
    // below, which clears both busy flags.
    if (data == config.end() || !data->is_object())
      throw std::runtime_error("the connection configuration's data is not a JSON object");
    log().debug(LogCategory::connection, "VM config received for " + vm.vmid);
    std::string code = co_await _connector->connectViaSdk(
        config.dump(), kind, vm,
        [this](const VmModel& v, const std::string& user) { return _host.askCredentials(v, user); });
    _isConnecting = false;
    changed();
    if (code == "ok") {
      log().info(LogCategory::connection, "Connection successful: " + vm.vmid);
    } else {
      log().info(LogCategory::connection, "Connection result: " + code + " for VM: " + vm.vmid);
      _showMessage(VmConnector::localizeConnectionResult(*l10n, code), true);
    }
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    log().error(LogCategory::connection,
                "Connection exception: " + describeError(std::current_exception()) + " for VM: " + vm.vmid);
    _isGettingConfig = false;
    _isConnecting = false;
    changed();
  }
}

toolkit::Task<> VmListPageState::_handleLogout() {
  auto l10n = _host.l10n();
  bool confirmed = co_await _host.confirm(l10n->confirmLogout(), l10n->logout());
  if (!confirmed) co_return;
  toolkit::Promise<void> done;
  auto finished = done.future();
  // Detached so that it finishes even if this coroutine ends with the screen. It handles its own
  // errors, so the login page follows even when signing out failed.
  signOutAndForgetAutoConnect(_auth, done).detach();
  co_await finished;
  _host.showLoginPage();
}

void VmListPageState::_handleChangePassword() { _host.openChangePassword(); }

// Asks first, then runs systemctl with the action as its verb. Anything but "reboot" gets the
// shutdown wording.
toolkit::Task<> VmListPageState::_localPower(std::string action) {
  auto l10n = _host.l10n();
  const bool reboot = action == "reboot";
  const std::string& word = reboot ? l10n->reboot() : l10n->shutdown();
  bool confirmed = co_await _host.confirm(l10n->confirmActionQuestion(word), word);
  if (!confirmed) co_return;
  log().info(LogCategory::system, reboot ? "User requested reboot" : "User requested shutdown");
  try {
    std::vector<std::string> argv{std::string("systemctl"), action};
    co_await runProgram(std::move(argv));
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::system, reboot ? "Failed to reboot" : "Failed to Poweroff", error);
    if (alive())
      (void)_host.showError(std::string(reboot ? "Reboot failed: " : "Poweroff failed: ") + describeError(error),
                            std::optional<std::string>("Error"));
  }
}

toolkit::Task<> VmListPageState::_handleReboot() { co_await _localPower("reboot"); }
toolkit::Task<> VmListPageState::_handlePoweroff() { co_await _localPower("poweroff"); }

}  // namespace orvik
