/*
 * Keeps the settings as one JSON object in memory behind a mutex and reads the file on the first
 * call that needs it, so init() is optional. Reads go through get(), whose result the typed
 * getters convert leniently. set() and setMany() change memory only, and save() puts the object on
 * disk. The password key takes a path of its own: it is handed to the secret store instead of the
 * object.
 */
#include "config_store.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "log.h"
#include "secret_store.h"
#include "util.h"

#ifndef ORVIK_DEFAULT_SERVER
#define ORVIK_DEFAULT_SERVER "https://orvik.example.org"
#endif

namespace orvik::sdk::impl::config {
namespace {

constexpr char kTarget[] = "sdk.config";

struct Store {
  std::mutex mu;
  bool loaded = false;
  std::string path;
  Json values = Json::object();
  // A broken file that could not be moved aside: saving would destroy it.
  bool keepOffFile = false;
};

// Allocated once and never freed, so a call that comes late in process exit still finds a live
// mutex.
Store& store() {
  static Store* s = new Store;
  return *s;
}

// Changes A to Z only, so the result does not depend on the locale.
std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Keeps the broken file for the user or an administrator to look at; the
// store starts again from the defaults.
bool moveAside(const std::string& path, const std::string& why) {
  std::string aside = path + ".corrupt-" + std::to_string(nowMillis());
  // The millisecond stamp keeps broken files apart: rename() would silently replace an earlier one
  // of the same name.
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    log::error(kTarget, "Configuration file " + path + " is unusable (" + why + "); moved to " +
                            aside + ", using defaults");
    return true;
  }
  log::error(kTarget, "Configuration file " + path + " is unusable (" + why +
                          ") and could not be moved aside: " + std::strerror(errno) +
                          "; using defaults and leaving the file alone");
  return false;
}

// Called with the lock held. The dump sits inside the try too, since it throws when a stored text
// is not valid UTF-8.
std::string writeLocked(Store& s) {
  if (s.keepOffFile) return "The configuration file " + s.path + " is unusable and was kept as it is";
  try {
    writeFileAtomic(s.path, s.values.dump(2) + "\n");
    return "";
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("Saving the configuration failed: ") + e.what());
    return e.what();
  }
}

// Called with the lock held.
void loadLocked(Store& s) {
  if (s.loaded) return;
  // Marked before the outcome is known: after an unusable file the store goes on with the defaults
  // instead of reading it again on each call.
  s.loaded = true;
  s.path = configDir() + "/config.json";
  // In place before the file is read, so the early returns below leave a usable object.
  s.values = defaults();
  // A folder or file made by hand or by an older build may be readable by
  // others; the store holds the user's server and name.
  tightenMode(configDir(), 0700);
  tightenMode(s.path, 0600);
  std::optional<std::string> text;
  try {
    text = readFile(s.path);
  } catch (const std::exception& e) {
    // If the move worked, the write below creates a fresh file from the defaults; if not, the flag
    // makes it return without touching the disk.
    s.keepOffFile = !moveAside(s.path, e.what());
    writeLocked(s);
    return;
  }
  if (!text) {
    writeLocked(s);
    return;
  }
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    s.keepOffFile = !moveAside(s.path, parsed.is_discarded() ? "not valid JSON" : "not a JSON object");
    writeLocked(s);
    return;
  }
  // Replaces the defaults, with no merging: a key the file lacks is unset for get(), and only
  // getStringOr() still looks at defaults().
  s.values = std::move(parsed);
  // A password written into the file by hand or by an old build moves to the
  // password store: it must not stay readable there.
  if (auto it = s.values.find(kPasswordKey); it != s.values.end()) {
    if (it->is_string() && !it->get<std::string>().empty()) {
      std::string err = secret::storePassword(it->get<std::string>());
      if (!err.empty()) log::error(kTarget, "Could not move the stored password: " + err);
    }
    // The key goes whatever its type, and also when storing the password failed.
    s.values.erase(it);
    writeLocked(s);
  }
}

// Text comes back without quotes, null as "" and the rest as compact JSON: 500 gives "500", true
// gives "true".
std::string textForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

const Json& defaults() {
  // Built on first use, which the language makes thread-safe. The JSON type keeps insertion order,
  // so a new file lists the keys in this order.
  static const Json d = {
      {"server", ORVIK_DEFAULT_SERVER},
      {"connecttype", "freerdp3"},
      {"username", ""},
      {"serial", ""},
      {"moonlight_decoder", "auto"},
      {"moonlight_encoder", "auto"},
      {"fps", "auto"},
      {"bitrate", "auto"},
      {"sdl_renderer", "auto"},
      {"sdl_decoder", "auto"},
      {"right_click_mode", "long_press"},
      {"long_press_delay", 500},
      {"debug", false},
      {"fullscreen", false},
      {"thin_mode", false},
      {"menubar", false},
      {"macmode", false},
      {"hidesetting", false},
      {"remotemgr", false},
      {"orvik_use_relay", false},
      {"orvik_external_mode", false},
      {"moonlight_444", false},
      {"moonlight_game", false},
      {"usbautoconnect", false},
      {"autologin", false},
      {"save_password", false},
      {"accepted_privacy_policy", false},
      {"ignore_ssl", false},
  };
  return d;
}

void init() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
}

std::string path() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  return s.path;
}

std::optional<Json> get(const std::string& key) {
  // The lock is not taken for this key, so a slow secret store holds up no other setting.
  if (key == kPasswordKey) return Json(secret::loadPassword());
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  auto it = s.values.find(key);
  if (it == s.values.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::string getString(const std::string& key) {
  auto v = get(key);
  return v ? textForm(*v) : "";
}

// An empty stored text counts as unset: "server": "" yields the built-in server. A key whose
// default is not text, such as long_press_delay, goes on to `fallback`.
std::string getStringOr(const std::string& key, const std::string& fallback) {
  std::string v = getString(key);
  if (!v.empty()) return v;
  auto it = defaults().find(key);
  if (it != defaults().end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

bool getBool(const std::string& key, bool fallback) {
  auto v = get(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    // Text is accepted in any letter case: "Yes" gives true, while "maybe" gives the fallback.
    std::string t = asciiLower(v->get<std::string>());
    if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
    if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  }
  return fallback;
}

// Fractions are cut toward zero and large values clamped: 2.9 gives 2, 3000000000 gives
// 2147483647, and the text "12px" gives the fallback.
int64_t getInt(const std::string& key, int64_t fallback) {
  auto v = get(key);
  if (!v) return fallback;
  double d;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_boolean()) {
    d = v->get<bool>() ? 1 : 0;
  } else if (v->is_string()) {
    const std::string t = v->get<std::string>();
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(t.c_str(), &end, 10);
    // strtoll() reads "" as 0 without an error, so that is tested apart; errno catches overflow
    // and *end catches trailing characters.
    if (t.empty() || errno != 0 || *end != '\0') return fallback;
    d = static_cast<double>(n);
  } else {
    return fallback;
  }
  // NaN would pass both comparisons below unclamped, and casting it to an integer is undefined.
  if (std::isnan(d)) return fallback;
  // The wire carries 32-bit integers.
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(d < lo ? lo : d > hi ? hi : d);
}

void set(const std::string& key, Json value) {
  // Nothing could read such a key back: saying it was stored would be a lie.
  if (key.empty()) throw std::invalid_argument("The configuration key is empty");
  if (key == kPasswordKey) {
    std::string err = secret::storePassword(textForm(value));
    if (!err.empty()) log::error(kTarget, "Storing the password failed: " + err);
    return;
  }
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  if (value.is_null()) s.values.erase(key);
  else s.values[key] = std::move(value);
}

std::string setMany(const std::string& jsonObject) {
  Json parsed = Json::parse(jsonObject, nullptr, false);
  if (parsed.is_discarded()) return "Invalid configuration JSON";
  if (!parsed.is_object()) return "Configuration JSON must be an object";
  // Runs over the whole object before the first change, so an empty key in the middle cannot leave
  // half of it applied.
  for (auto& [k, v] : parsed.items())
    if (k.empty()) return "The configuration key is empty";
  // Put aside in the loop and handed to the secret store after the lock is released.
  std::optional<std::string> password;
  {
    Store& s = store();
    std::lock_guard lock(s.mu);
    loadLocked(s);
    for (auto& [k, v] : parsed.items()) {
      if (k == kPasswordKey) {
        password = textForm(v);
        continue;
      }
      if (v.is_null()) s.values.erase(k);
      else s.values[k] = v;
    }
  }
  if (password) {
    std::string err = secret::storePassword(*password);
    if (!err.empty()) return err;
  }
  return "";
}

std::string save() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  loadLocked(s);
  return writeLocked(s);
}

// Drops changes that were not saved. Clearing keepOffFile lets the next load judge the file
// afresh.
void reset() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.loaded = false;
  s.keepOffFile = false;
  s.values = Json::object();
  s.path.clear();
}

}  // namespace orvik::sdk::impl::config
