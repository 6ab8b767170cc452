/*
 * Turns the SDK's configuration store into named getters and setters: reads end in text or flag,
 * and the single-key setters change the store and then await saveToFile. Stored settings are not
 * cached here, so a getter sees what the SDK holds at that moment. The exception is a server
 * override, during which the user's own server and external mode are held in members while the SDK
 * keys carry the override's values. Saving, bulk writes and serverAddress all consult those
 * members, so a change to one of them must keep the others in step. init prepares the SDK store
 * and probes the MAC address.
 */
#include "orvik/services/config_service.h"

#include <orvik_sdk/api/config.h>
#include <orvik_sdk/api/system.h>
#include <orvik_sdk/sdk_runtime_service.h>

#include <algorithm>

#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/preferences_store.h"

#ifndef ORVIK_DEFAULT_SERVER
#error "ORVIK_DEFAULT_SERVER must be set by the build"
#endif

namespace orvik {
namespace {
LogService& log() { return LogService::instance(); }
const char* boolText(bool v) { return v ? "true" : "false"; }
}  // namespace

ConfigService& ConfigService::instance() {
  // Allocated and not destroyed, so a ServerOverride that ends during process exit still has a
  // live service to call.
  static ConfigService* s = new ConfigService();
  return *s;
}

const char* ConfigService::defaultServerAddress() { return ORVIK_DEFAULT_SERVER; }

// Because an empty answer gives the fallback, storing "" puts such a key back to its default:
// after setFps("") the getter answers "auto", while "60" comes back unchanged.
std::string ConfigService::text(const char* key, const char* fallback) const {
  auto v = orvik_sdk::configGetString(key);
  return v.empty() ? fallback : v;
}

bool ConfigService::flag(const char* key) const { return orvik_sdk::configGetBool(key, false); }

// During an override the SDK's "server" key holds the launch's address, so the answer comes from
// _userServer. An empty user value falls back to the built-in address, just as text does without
// an override.
std::string ConfigService::serverAddress() const {
  if (_userServer) return _userServer->empty() ? defaultServerAddress() : *_userServer;
  return text("server", defaultServerAddress());
}
std::string ConfigService::connecttype() const { return text("connecttype", "freerdp3"); }
std::string ConfigService::username() const { return text("username", ""); }
std::string ConfigService::serial() const { return text("serial", ""); }
std::string ConfigService::moonlightDecoder() const { return text("moonlight_decoder", "auto"); }
std::string ConfigService::moonlightEncoder() const { return text("moonlight_encoder", "auto"); }
std::string ConfigService::fps() const { return text("fps", "auto"); }
std::string ConfigService::bitrate() const { return text("bitrate", "auto"); }
std::string ConfigService::sdlRenderer() const { return text("sdl_renderer", "auto"); }
std::string ConfigService::sdlDecoder() const { return text("sdl_decoder", "auto"); }
std::string ConfigService::rightClickMode() const { return text("right_click_mode", "long_press"); }
bool ConfigService::debug() const { return flag("debug"); }
bool ConfigService::fullscreen() const { return flag("fullscreen"); }
bool ConfigService::thinMode() const { return flag("thin_mode"); }
bool ConfigService::menubar() const { return flag("menubar"); }
bool ConfigService::macMode() const { return flag("macmode"); }
bool ConfigService::hideSetting() const { return flag("hidesetting"); }
bool ConfigService::remoteMgr() const { return flag("remotemgr"); }
bool ConfigService::orvikUseRelay() const { return flag("orvik_use_relay"); }
// Reads the SDK key directly, unlike serverAddress, so it answers true while an override has that
// key switched on.
bool ConfigService::orvikExternalMode() const { return flag("orvik_external_mode"); }
bool ConfigService::moonlight444() const { return flag("moonlight_444"); }
bool ConfigService::moonlightGame() const { return flag("moonlight_game"); }
bool ConfigService::usbAutoConnect() const { return flag("usbautoconnect"); }
bool ConfigService::autoLogin() const { return flag("autologin"); }
bool ConfigService::savePassword() const { return flag("save_password"); }
bool ConfigService::hasAcceptedPrivacyPolicy() const { return flag("accepted_privacy_policy"); }
bool ConfigService::ignoreSSL() const { return flag("ignore_ssl"); }

// Both strings outlive a suspension: v is owned by the coroutine, and key and logPrefix must be
// literals or equally long-lived. saveToFile swallows its failures, so the log line says the key
// was set, not that it reached the disk. Since the value itself is logged, keys with private
// values pass a null prefix.
toolkit::Task<> ConfigService::writeText(const char* key, std::string v, bool notify, const char* logPrefix) {
  orvik_sdk::configSetString(key, v);
  co_await saveToFile(notify);
  if (logPrefix) log().info(LogCategory::system, logPrefix + v);
}

toolkit::Task<> ConfigService::writeBool(const char* key, bool v, bool notify, const char* logPrefix) {
  orvik_sdk::configSetBool(key, v);
  // Cleared before the save, so the switch and the emptied password go to disk together. The
  // string_view makes this a comparison of text; comparing two char pointers would compare
  // addresses.
  if (std::string_view(key) == "save_password" && !v) orvik_sdk::configSetString("password", "");
  co_await saveToFile(notify);
  if (logPrefix) log().info(LogCategory::system, std::string(logPrefix) + boolText(v));
}

// The one-line setters are not coroutines; they move the value into the helper's task and hand
// that task to the caller.
toolkit::Task<> ConfigService::setConnecttype(std::string v) { return writeText("connecttype", std::move(v), false, nullptr); }
toolkit::Task<> ConfigService::setUsername(std::string v) { return writeText("username", std::move(v), false, nullptr); }
toolkit::Task<> ConfigService::setLocale(std::string v) { return writeText("language", std::move(v), true, "Locale set to: "); }
toolkit::Task<> ConfigService::setSerial(std::string v) { return writeText("serial", std::move(v), false, nullptr); }
toolkit::Task<> ConfigService::setMoonlightDecoder(std::string v) { return writeText("moonlight_decoder", std::move(v), false, nullptr); }
toolkit::Task<> ConfigService::setMoonlightEncoder(std::string v) { return writeText("moonlight_encoder", std::move(v), false, nullptr); }
toolkit::Task<> ConfigService::setFps(std::string v) { return writeText("fps", std::move(v), false, nullptr); }
toolkit::Task<> ConfigService::setBitrate(std::string v) { return writeText("bitrate", std::move(v), false, nullptr); }
toolkit::Task<> ConfigService::setSdlRenderer(std::string v) { return writeText("sdl_renderer", std::move(v), false, "SDL渲染器设置为: "); }
toolkit::Task<> ConfigService::setSdlDecoder(std::string v) { return writeText("sdl_decoder", std::move(v), false, "SDL解码器设置为: "); }
toolkit::Task<> ConfigService::setPrivacyPolicyAcceptedDate(std::string v) {
  return writeText("privacy_policy_accepted_date", std::move(v), false, nullptr);
}
toolkit::Task<> ConfigService::setFullscreen(bool v) { return writeBool("fullscreen", v, false, nullptr); }
toolkit::Task<> ConfigService::setThinMode(bool v) { return writeBool("thin_mode", v, true, "瘦客户端模式设置为: "); }
toolkit::Task<> ConfigService::setMenubar(bool v) { return writeBool("menubar", v, false, nullptr); }
toolkit::Task<> ConfigService::setMacMode(bool v) { return writeBool("macmode", v, false, nullptr); }
toolkit::Task<> ConfigService::setHideSetting(bool v) { return writeBool("hidesetting", v, false, "隐藏设置按钮设置为: "); }
toolkit::Task<> ConfigService::setRemoteMgr(bool v) { return writeBool("remotemgr", v, false, "远程管理模式设置为: "); }
toolkit::Task<> ConfigService::setOrvikUseRelay(bool v) { return writeBool("orvik_use_relay", v, false, "ORVIK use relay set to: "); }
toolkit::Task<> ConfigService::setOrvikExternalMode(bool v) {
  return writeBool("orvik_external_mode", v, false, "ORVIK external mode set to: ");
}
toolkit::Task<> ConfigService::setMoonlight444(bool v) { return writeBool("moonlight_444", v, false, nullptr); }
toolkit::Task<> ConfigService::setMoonlightGame(bool v) { return writeBool("moonlight_game", v, false, nullptr); }
toolkit::Task<> ConfigService::setUsbAutoConnect(bool v) { return writeBool("usbautoconnect", v, false, nullptr); }
toolkit::Task<> ConfigService::setAutoLogin(bool v) { return writeBool("autologin", v, false, nullptr); }
toolkit::Task<> ConfigService::setSavePassword(bool v) { return writeBool("save_password", v, false, nullptr); }
toolkit::Task<> ConfigService::setAcceptedPrivacyPolicy() { return writeBool("accepted_privacy_policy", true, false, nullptr); }

// Goes through the SDK's dedicated password call and logs no value. A failed save shows up in
// lastSaveError, as with the other setters.
toolkit::Task<> ConfigService::setPassword(std::string password) {
  (void)orvik_sdk::configSetPassword(password);
  co_await saveToFile(false);
}

toolkit::Task<> ConfigService::setDebug(bool v) {
  // Read before the write, since afterwards the old state is gone. Setting true over true still
  // saves but leaves the log service alone.
  bool before = orvik_sdk::configGetBool("debug", false);
  orvik_sdk::configSetBool("debug", v);
  co_await saveToFile(false);
  if (before == v) co_return;
  if (v) {
    // Enabling comes before its message and disabling after its message, so that both lines are
    // written while logging is on.
    log().enable();
    log().info(LogCategory::system, "Debug logging enabled (level: debug)");
  } else {
    log().info(LogCategory::system, "Debug logging disabled");
    log().disable();
  }
}

// Failures are logged and left in _lastSaveError instead of being thrown. The body has no
// co_await, so it cannot suspend between swapping the user's values in and putting the override
// back; adding one there would let other coroutines see the wrong server.
toolkit::Task<> ConfigService::saveToFile(bool notify) {
  bool saved = false;
  try {
    // A deep-link launch's server (and its external mode) must not reach the
    // disk: put the user's values back for the length of the save.
    auto putOverrideBack = [this] {
      // overrideInForce reads the last element of _overrides, which must not be empty. A set
      // _userServer stands for that, as endOverride resets it along with the last override.
      if (!_userServer) return;
      orvik_sdk::configSetString("server", overrideInForce());
      orvik_sdk::configSetBool("orvik_external_mode", true);
    };
    if (_userServer) {
      // Writes the raw user value, even if empty, rather than serverAddress(), so an unset server
      // is not stored as the built-in one.
      orvik_sdk::configSetString("server", *_userServer);
      orvik_sdk::configSetBool("orvik_external_mode", _userExternalMode);
    }
    std::string error;
    try {
      error = orvik_sdk::configSave();
    } catch (...) {
      // Without this a throwing save would leave the running launch pointed at the user's server.
      putOverrideBack();
      throw;
    }
    // Done before logging and notifying, so a listener that reads the SDK keys finds the override
    // in force again.
    putOverrideBack();
    _lastSaveError = error;
    // Means the SDK gave an answer, not that it succeeded; error may still hold text at this
    // point.
    saved = true;
    if (!error.empty()) log().warn(LogCategory::system, "Failed to save SDK config: " + error);
    // Runs even when the SDK reported an error, because the changed value is in the store either
    // way.
    if (notify) notifyListeners();
  } catch (...) {
    // A listener that throws has not undone the save.
    if (!saved) {
      _lastSaveError = describeError(std::current_exception());
      // An empty _lastSaveError means success, so a failure without a description needs some text.
      if (_lastSaveError.empty()) _lastSaveError = "the configuration could not be saved";
    }
    log().error(LogCategory::system, "Failed to save SDK config", std::current_exception());
  }
  // With no co_await in the body, this statement is what makes the function a coroutine.
  co_return;
}

// A rejected write throws before any override state changes or listeners hear of it. Callers that
// want the values on disk must await saveToFile afterwards.
toolkit::Task<> ConfigService::setMany(nlohmann::json values) {
  std::string error = orvik_sdk::configSetManyJson(values.dump());
  if (!error.empty()) throw std::runtime_error(error);
  // A bulk write of "server" during an override is the user's new choice.
  if (_userServer && values.is_object() && values.contains("server") && values["server"].is_string()) {
    _userServer = values["server"].get<std::string>();
    // The bulk write has just replaced the launch's server in the SDK. With override "a" and a new
    // value "b", _userServer becomes "b" for later saves and the SDK goes back to "a".
    orvik_sdk::configSetString("server", overrideInForce());
  }
  if (_userServer && values.is_object() && values.contains("orvik_external_mode") &&
      values["orvik_external_mode"].is_boolean()) {
    // Same treatment as the server: the user's choice is remembered for the end of the override,
    // while the SDK key stays on.
    _userExternalMode = values["orvik_external_mode"].get<bool>();
    orvik_sdk::configSetBool("orvik_external_mode", true);
  }
  notifyListeners();
  co_return;
}

// Matching is exact and case-sensitive. "zh-CN" gives "zh", but a tag outside the table, such as
// "fr-FR", is returned as stored, so callers must cope with unknown tags.
std::optional<std::string> ConfigService::getLocale() const {
  std::string v = orvik_sdk::configGetString("language");
  if (v.empty()) return std::nullopt;
  static const std::pair<const char*, const char*> kNormalised[] = {
      {"zh-cn", "zh"}, {"zh-CN", "zh"}, {"zh_CN", "zh"}, {"en-us", "en"}, {"en-US", "en"},
      {"en_US", "en"}, {"ja-jp", "ja"}, {"ja-JP", "ja"}, {"ja_JP", "ja"}, {"ko-kr", "ko"},
      {"ko-KR", "ko"}, {"ko_KR", "ko"}, {"ru-ru", "ru"}, {"ru-RU", "ru"}, {"ru_RU", "ru"},
  };
  for (const auto& [from, to] : kNormalised)
    if (v == from) return std::string(to);
  return v;
}

// Removes only the scheme; a port or path stays, so "host:8443/a" behind a scheme comes back
// whole. During an override this is still the user's server.
std::string ConfigService::getServerHost() const {
  std::string s = serverAddress();
  for (const char* scheme : {"https://", "http://"}) {
    auto at = s.find(scheme);
    if (at != std::string::npos) s.erase(at, std::string_view(scheme).size());
  }
  return s;
}

// False until init has probed the address, whatever the stored setting says.
bool ConfigService::macModeEnabled() const { return macMode() && _macModeSupported && _macAddress != "none"; }

static std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower has undefined behaviour for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
// User name and password are the same lower-cased address. Before a successful probe both are
// "none", so check macModeEnabled first.
std::string ConfigService::macUsername() const { return lower(_macAddress); }
std::string ConfigService::macPassword() const { return lower(_macAddress); }

// Does not throw for a failed step. An error that reaches the outer catch leaves _initialized
// false, so a later call tries again.
toolkit::Task<> ConfigService::init() {
  if (_initialized) co_return;
  try {
    (void)PreferencesStore::openDefault();
    co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
    try {
      orvik_sdk::configInit();
      log().info(LogCategory::system, "SDK config initialized: " + orvik_sdk::configGetPath());
    } catch (...) {
      // A store that fails to open does not stop start-up; the MAC probe still runs and the
      // service still counts as initialized.
      log().warn(LogCategory::system, "Failed to init SDK config: " + describeError(std::current_exception()));
    }
    // A second init call may already be past the _initialized check while the first awaits the
    // runtime; this flag lets it skip a finished probe.
    if (!_macProbed) {
      try {
        co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
        _macAddress = orvik_sdk::systemGetMacAddress();
        _macModeSupported = _macAddress != "none" && !_macAddress.empty();
        // The address is the MAC-mode password: only its vendor half is logged.
        std::string shown = _macAddress.size() >= 8 ? _macAddress.substr(0, 8) + ":**:**:**" : _macAddress;
        // The first eight characters are three pairs and two colons: "AA:BB:CC:DD:EE:FF" is shown
        // as "AA:BB:CC:**:**:**". A shorter value such as "none" is shown whole.
        log().info(LogCategory::system,
                   "MAC Address: " + shown + ", Mac mode supported: " + boolText(_macModeSupported));
      } catch (...) {
        _macAddress = "none";
        _macModeSupported = false;
        log().warn(LogCategory::system, "Failed to get MAC address: " + describeError(std::current_exception()));
      }
      // Set after a failed probe too, so the failure is not retried.
      _macProbed = true;
    }
    _initialized = true;
    log().info(LogCategory::system, "Config service initialized");
  } catch (...) {
    log().error(LogCategory::system, "Failed to initialize config service", std::current_exception());
  }
}

// The returned handle must be kept for as long as the launch needs the server; dropping it ends
// the override at once.
ConfigService::ServerOverride ConfigService::overrideServer(const std::string& server) {
  if (!_userServer) {
    // Only the first override records the user's values; by the second, the SDK already holds the
    // first one's. The mode is read before _userServer is set, so a throw here leaves no override
    // recorded.
    _userExternalMode = orvik_sdk::configGetBool("orvik_external_mode", false);
    _userServer = orvik_sdk::configGetString("server");
  }
  orvik_sdk::configSetString("server", server);
  orvik_sdk::configSetBool("orvik_external_mode", true);
  uint64_t id = _nextOverrideId++;
  _overrides.emplace_back(id, server);
  return ServerOverride(id);
}

// The id is zeroed before the call, so an explicit end followed by the destructor ends the
// override once.
void ConfigService::ServerOverride::end() {
  if (!_id) return;
  ConfigService::instance().endOverride(std::exchange(_id, 0));
}

void ConfigService::endOverride(uint64_t id) {
  // Matched by id, because two launches may hold the same server.
  std::erase_if(_overrides, [id](const auto& o) { return o.first == id; });
  if (!_userServer) return;
  // With "a" then "b" held, ending "a" keeps "b" in force, ending "b" first brings "a" back, and
  // ending both restores the user's values. This runs from a destructor, where an escaping
  // exception would terminate the process, hence the catch.
  try {
    orvik_sdk::configSetString("server", _overrides.empty() ? *_userServer : overrideInForce());
    if (_overrides.empty()) orvik_sdk::configSetBool("orvik_external_mode", _userExternalMode);
  } catch (...) {
  }
  // Outside the try, so the override counts as over even if the SDK refused the restore.
  if (_overrides.empty()) _userServer.reset();
}

// Resets members only; the SDK store keeps its values. _nextOverrideId goes on counting, so a
// handle left from before cannot match a new override.
void ConfigService::resetForTesting() {
  _initialized = false;
  _macModeSupported = false;
  _macAddress = "none";
  _macProbed = false;
  _userServer.reset();
  _userExternalMode = false;
  _overrides.clear();
}

}  // namespace orvik
