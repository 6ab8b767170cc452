#pragma once
// The favourite desktop and whether it has connected by itself since it was
// set or since the last sign-out, kept in the client's preferences store so
// both survive restarts.

#include <toolkit/task.h>

#include <memory>
#include <optional>
#include <string>

namespace orvik {

class PreferencesStore;

class FavoriteVmService {
 public:
  static FavoriteVmService& instance();

  toolkit::Task<> init();
  toolkit::Task<std::optional<std::string>> getFavoriteVmId();
  toolkit::Task<bool> hasAutoConnected();
  toolkit::Task<std::optional<std::string>> shouldAutoConnect();
  toolkit::Task<> markAsAutoConnected();
  toolkit::Task<bool> toggleFavorite(std::string vmid, std::string vmname);
  toolkit::Task<> setFavoriteVm(std::string vmid, std::string vmname);
  toolkit::Task<> clearFavoriteVm();
  toolkit::Task<> resetAutoConnectFlag();

  // Opens the store at this path instead of the standard one (tests).
  void useStorePathForTesting(std::string path);

 private:
  FavoriteVmService() = default;
  PreferencesStore& store();

  std::shared_ptr<PreferencesStore> _prefs;
  bool _initialized = false;
  std::string _path;
};

}  // namespace orvik
