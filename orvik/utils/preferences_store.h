#pragma once
// The client's own small key-value store (the favourite desktop lives here,
// not in the SDK's configuration): a JSON object in
// $XDG_CONFIG_HOME/orvik/preferences.json (~/.config/orvik/ without the
// variable), mode 0600, rewritten whole and replaced atomically on every
// change so a crash never leaves half a file. A file that cannot be read as
// a JSON object is moved aside, never deleted, and the store starts empty.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace orvik {

struct PreferencesError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PreferencesStore {
 public:
  // Opens (or creates) the store at path; throws PreferencesError when the
  // folder cannot be made.
  static std::shared_ptr<PreferencesStore> open(const std::string& path);
  // The store at the standard place.
  static std::shared_ptr<PreferencesStore> openDefault();
  static std::string defaultPath();

  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  // Each write is on disk when the call returns; a failed write throws
  // PreferencesError and leaves the previous file in place.
  void setString(const std::string& key, const std::string& value);
  void setBool(const std::string& key, bool value);
  void remove(const std::string& key);

  const std::string& path() const { return _path; }

 private:
  explicit PreferencesStore(std::string path) : _path(std::move(path)) {}
  void load();
  void save();
  template <class Change>
  void change(Change&& apply);

  std::string _path;
  nlohmann::json _values = nlohmann::json::object();
};

}  // namespace orvik
