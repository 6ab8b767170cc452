/*
 * Remembers one favourite desktop and a flag that limits how often it is offered for automatic
 * connection. Each operation on them awaits init, which opens the store on first use, and then
 * works through store(). shouldAutoConnect only offers an id; the caller reports the connection
 * with markAsAutoConnected, which stops further offers until the flag is reset or the favourite is
 * set anew.
 */
#include "orvik/services/favorite_vm_service.h"

#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/preferences_store.h"

namespace orvik {
namespace {
LogService& log() { return LogService::instance(); }
constexpr const char* kId = "favorite_vm_id";
constexpr const char* kName = "favorite_vm_name";
constexpr const char* kFlag = "has_auto_connected_favorite";
}  // namespace

FavoriteVmService& FavoriteVmService::instance() {
  static FavoriteVmService* s = new FavoriteVmService();
  return *s;
}

// Clearing _initialized makes the next operation reopen the store at the new path; an empty path
// selects the standard one.
void FavoriteVmService::useStorePathForTesting(std::string path) {
  _path = std::move(path);
  _prefs.reset();
  _initialized = false;
}

// A failed open is logged, not thrown, and leaves _initialized false, so the next operation tries
// again.
toolkit::Task<> FavoriteVmService::init() {
  if (_initialized) co_return;
  try {
    _prefs = _path.empty() ? PreferencesStore::openDefault() : PreferencesStore::open(_path);
    _initialized = true;
    log().info(LogCategory::system, "FavoriteVmService initialized");
  } catch (...) {
    log().error(LogCategory::system, "Failed to initialize FavoriteVmService", std::current_exception());
  }
}

// After a failed init this gives the awaiting caller a PreferencesError instead of a null
// dereference.
PreferencesStore& FavoriteVmService::store() {
  if (!_prefs) throw PreferencesError("The preferences store is not open");
  return *_prefs;
}

toolkit::Task<std::optional<std::string>> FavoriteVmService::getFavoriteVmId() {
  co_await init();
  co_return store().getString(kId);
}

toolkit::Task<bool> FavoriteVmService::hasAutoConnected() {
  co_await init();
  co_return store().getBool(kFlag).value_or(false);
}

// Offers an id only if automatic login is on, the flag is unset and a non-empty id is stored. It
// does not set the flag, so repeated calls give the same id until markAsAutoConnected.
toolkit::Task<std::optional<std::string>> FavoriteVmService::shouldAutoConnect() {
  co_await init();
  if (!ConfigService::instance().autoLogin()) co_return std::nullopt;
  if (store().getBool(kFlag).value_or(false)) {
    log().debug(LogCategory::system, "Skip auto-connect: already connected in this session");
    co_return std::nullopt;
  }
  auto id = store().getString(kId);
  if (id && !id->empty()) {
    log().info(LogCategory::system, "Should auto-connect to favorite VM: " + *id);
    co_return id;
  }
  log().debug(LogCategory::system, "Skip auto-connect: no favorite VM");
  co_return std::nullopt;
}

toolkit::Task<> FavoriteVmService::markAsAutoConnected() {
  co_await init();
  store().setBool(kFlag, true);
  log().info(LogCategory::system, "Marked favorite VM as auto-connected");
}

// Answers whether vmid is the favourite afterwards. With "7" stored, toggling "7" clears it and
// gives false; toggling "9" replaces it and gives true. With none stored the comparison is
// unequal, so vmid is set.
toolkit::Task<bool> FavoriteVmService::toggleFavorite(std::string vmid, std::string vmname) {
  co_await init();
  if (store().getString(kId) == vmid) {
    co_await clearFavoriteVm();
    co_return false;
  }
  co_await setFavoriteVm(vmid, vmname);
  co_return true;
}

toolkit::Task<> FavoriteVmService::setFavoriteVm(std::string vmid, std::string vmname) {
  co_await init();
  store().setString(kId, vmid);
  store().setString(kName, vmname);
  // Lets the new favourite connect by itself even if the previous one already had.
  store().setBool(kFlag, false);
  log().info(LogCategory::system, "Favorite VM set: " + vmname + " (" + vmid + ")");
}

toolkit::Task<> FavoriteVmService::clearFavoriteVm() {
  co_await init();
  // Read before the removals, as the log line below still needs it.
  auto name = store().getString(kName);
  store().remove(kId);
  store().remove(kName);
  // A missing flag reads as false, the same as a reset one.
  store().remove(kFlag);
  log().info(LogCategory::system, "Favorite VM cleared: " + name.value_or("none"));
}

toolkit::Task<> FavoriteVmService::resetAutoConnectFlag() {
  co_await init();
  store().setBool(kFlag, false);
  log().info(LogCategory::system, "Auto-connect flag reset");
}

}  // namespace orvik
