/*
 * Keeps string and boolean preferences in memory and writes the whole object out when one changes.
 * open makes the folder and loads the file once; the getters then read only _values. The setters
 * and remove go through change, which pairs the edit with save and rolls it back if saving fails.
 * _values stays a JSON object throughout, which the keyed access relies on.
 */
#include "orvik/utils/preferences_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace orvik {

std::string PreferencesStore::defaultPath() {
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored: with "conf" and HOME=/home/u the result is
  // /home/u/.config/orvik/preferences.json.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/orvik/preferences.json";
}

std::shared_ptr<PreferencesStore> PreferencesStore::openDefault() { return open(defaultPath()); }

std::shared_ptr<PreferencesStore> PreferencesStore::open(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) throw PreferencesError("Cannot create " + fs::path(path).parent_path().string() + ": " + ec.message());
  std::shared_ptr<PreferencesStore> store(new PreferencesStore(path));
  store->load();
  return store;
}

void PreferencesStore::load() {
  std::ifstream in(_path, std::ios::binary);
  if (!in) return;  // first use
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
  // A failed parse yields a discarded value, which is not an object, so broken text and valid JSON
  // of another kind take the same path below.
  if (parsed.is_object()) {
    _values = std::move(parsed);
    return;
  }
  // Keep the unreadable file for whoever wants to look at it.
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::error_code ec;
  fs::rename(_path, _path + ".corrupt-" + std::to_string(stamp.count()), ec);
  _values = nlohmann::json::object();
}

void PreferencesStore::save() {
  std::string text = _values.dump(2) + "\n";
  // The temporary file sits beside the target because rename is atomic only within one file
  // system.
  std::string tmp = _path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw PreferencesError("Cannot write " + tmp + ": " + std::strerror(errno));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw PreferencesError("Cannot write " + tmp + ": " + std::strerror(err));
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the final name does not point at
  // unwritten contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw PreferencesError("Cannot flush " + tmp);
  }
  if (::rename(tmp.c_str(), _path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw PreferencesError("Cannot replace " + _path + ": " + std::strerror(err));
  }
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
  auto it = _values.find(key);
  // A value of another type reads as absent.
  if (it == _values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> PreferencesStore::getBool(const std::string& key) const {
  auto it = _values.find(key);
  if (it == _values.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

template <class Change>
void PreferencesStore::change(Change&& apply) {
  // Memory and disk agree after every call: a failed save undoes the change.
  auto before = _values;
  apply(_values);
  try {
    save();
  } catch (...) {
    // Reached for any exception: besides PreferencesError, dump throws the JSON library's own type
    // for a string that is not valid UTF-8.
    _values = std::move(before);
    throw;
  }
}

void PreferencesStore::setString(const std::string& key, const std::string& value) {
  change([&](nlohmann::json& v) { v[key] = value; });
}

void PreferencesStore::setBool(const std::string& key, bool value) {
  change([&](nlohmann::json& v) { v[key] = value; });
}

void PreferencesStore::remove(const std::string& key) {
  // An absent key returns without rewriting the file.
  if (!_values.contains(key)) return;
  change([&](nlohmann::json& v) { v.erase(key); });
}

}  // namespace orvik
