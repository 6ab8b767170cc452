/*
 * Loads a desktop's snapshots and runs the rollback to one, without touching widgets. Both
 * coroutines set a flag and notify around their service call, so listeners can show progress;
 * questions and results go through the host, which must outlive this object.
 */
#include "orvik/pages/snapshot_page_state.h"

#include <toolkit/timer.h>

#include <stdexcept>

#include "orvik/services/api_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {
LogService& log() { return LogService::instance(); }
}  // namespace

SnapshotPageState::SnapshotPageState(SnapshotHost& host, VmModel vm,
                                     std::shared_ptr<orvik_i18n::AppLocalizations> l10n, bool start)
    : _host(host), _vm(std::move(vm)), _l10n(std::move(l10n)) {
  if (start) _loadSnapshots().detach();
}

std::string SnapshotPageState::nameOf(const Json& s) {
  auto it = s.find("name");
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads snaptime as seconds since the epoch and formats it in local time: 86400 gives "01-02
// 00:00" in UTC. A missing or non-numeric value gives "--".
std::string SnapshotPageState::timeOf(const Json& s) {
  auto it = s.find("snaptime");
  if (it == s.end() || !it->is_number()) return "--";
  std::time_t t = static_cast<std::time_t>(it->get<double>());
  std::tm local{};
  if (!localtime_r(&t, &local)) return "--";
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
  return buf;
}

// Missing and null give "--", an empty string stays empty, and other types appear as JSON text.
std::string SnapshotPageState::descriptionOf(const Json& s) {
  auto it = s.find("description");
  if (it == s.end() || it->is_null()) return "--";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

toolkit::Task<> SnapshotPageState::_loadSnapshots() {
  _isLoading = true;
  notifyListeners();
  log().info(LogCategory::vm, "Loading snapshots for VM: " + _vm.vmid);
  try {
    _snapshots = co_await ApiService::instance().getSnapshotList(_vm.vmid);
    log().info(LogCategory::vm, "Loaded " + std::to_string(_snapshots.size()) + " snapshots");
  } catch (const toolkit::Cancelled&) {
    // Caught ahead of the general handler, so a cancelled load ends here without notifying
    // listeners.
    throw;
  } catch (...) {
    log().error(LogCategory::vm, "Failed to load snapshots", std::current_exception());
  }
  _isLoading = false;
  notifyListeners();
}

toolkit::Task<> SnapshotPageState::_restoreSnapshot(Json snapshot) {
  const std::string name = nameOf(snapshot);
  bool confirmed = co_await _host.confirmRestore(_l10n->confirmRestoreSnapshot(name));
  if (!confirmed) co_return;
  // Holds the error text until after the handler, because co_await is not allowed inside a catch
  // block.
  std::string failure;
  try {
    // nameOf turns a missing name into an empty string, so it is checked here before any request
    // goes out.
    auto it = snapshot.find("name");
    if (it == snapshot.end() || !it->is_string()) throw std::runtime_error("the snapshot has no name");
    _isRestoring = true;
    notifyListeners();
    log().info(LogCategory::vm, "Restoring snapshot: " + name);
    Json answer = co_await ApiService::instance().rollbackSnapshot(name, _vm.vmid);
    // Cleared before the result is shown, so the overlay is not left over the message.
    _isRestoring = false;
    notifyListeners();
    co_await toolkit::delay(resultPauseMs);
    auto success = answer.find("success");
    // Only a boolean true counts as success; 1 or "true" leads to the error message.
    if (success != answer.end() && success->is_boolean() && success->get<bool>()) {
      co_await _host.showSuccess(_l10n->vmRestoredSuccessfully());
      _host.close();
      co_return;
    }
    std::string message = _l10n->restoreFailed();
    if (auto m = answer.find("message"); m != answer.end() && m->is_string() && !m->get<std::string>().empty())
      message = m->get<std::string>();
    co_await _host.showError(message);
    co_return;
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    failure = describeError(std::current_exception());
  }
  _isRestoring = false;
  notifyListeners();
  co_await _host.showError(_l10n->restoreFailed() + ": " + failure);
}

}  // namespace orvik
