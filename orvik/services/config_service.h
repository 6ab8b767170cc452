#pragma once
// The client's facade over the SDK's configuration store. Every read and
// write is a synchronous SDK call; setters save the store and, for the
// language and thin mode, notify listeners (the shell rebuilds, the sign-in
// screen reloads).

#include <toolkit/change_notifier.h>
#include <toolkit/task.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvik {

class ConfigService : public toolkit::ChangeNotifier {
 public:
  static ConfigService& instance();

  // The built-in server address of this build (an HTTPS URL).
  static const char* defaultServerAddress();

  toolkit::Task<> init();
  bool initialized() const { return _initialized; }

  // Getters (the table's defaults; an empty stored text counts as unset).
  std::string serverAddress() const;
  std::string connecttype() const;
  std::string username() const;
  std::string serial() const;
  std::string moonlightDecoder() const;
  std::string moonlightEncoder() const;
  std::string fps() const;
  std::string bitrate() const;
  std::string sdlRenderer() const;
  std::string sdlDecoder() const;
  std::string rightClickMode() const;
  bool debug() const;
  bool fullscreen() const;
  bool thinMode() const;
  bool menubar() const;
  bool macMode() const;
  bool hideSetting() const;
  bool remoteMgr() const;
  bool orvikUseRelay() const;
  bool orvikExternalMode() const;
  bool moonlight444() const;
  bool moonlightGame() const;
  bool usbAutoConnect() const;
  bool autoLogin() const;
  bool savePassword() const;
  bool hasAcceptedPrivacyPolicy() const;
  bool ignoreSSL() const;

  // Setters: write the key, save, log where the key has a log line.
  toolkit::Task<> setConnecttype(std::string v);
  toolkit::Task<> setUsername(std::string v);
  toolkit::Task<> setLocale(std::string v);
  toolkit::Task<> setSerial(std::string v);
  toolkit::Task<> setMoonlightDecoder(std::string v);
  toolkit::Task<> setMoonlightEncoder(std::string v);
  toolkit::Task<> setFps(std::string v);
  toolkit::Task<> setBitrate(std::string v);
  toolkit::Task<> setSdlRenderer(std::string v);
  toolkit::Task<> setSdlDecoder(std::string v);
  toolkit::Task<> setPrivacyPolicyAcceptedDate(std::string v);
  toolkit::Task<> setDebug(bool v);
  toolkit::Task<> setFullscreen(bool v);
  toolkit::Task<> setThinMode(bool v);
  toolkit::Task<> setMenubar(bool v);
  toolkit::Task<> setMacMode(bool v);
  toolkit::Task<> setHideSetting(bool v);
  toolkit::Task<> setRemoteMgr(bool v);
  toolkit::Task<> setOrvikUseRelay(bool v);
  toolkit::Task<> setOrvikExternalMode(bool v);
  toolkit::Task<> setMoonlight444(bool v);
  toolkit::Task<> setMoonlightGame(bool v);
  toolkit::Task<> setUsbAutoConnect(bool v);
  toolkit::Task<> setAutoLogin(bool v);
  toolkit::Task<> setSavePassword(bool v);
  toolkit::Task<> setAcceptedPrivacyPolicy();
  toolkit::Task<> setPassword(std::string password);

  toolkit::Task<> saveToFile(bool notify = false);
  // What the last save of the store said went wrong, empty after a save that
  // reached the disk. Setters log a failed save and go on; a screen that
  // reports "saved" looks here first.
  const std::string& lastSaveError() const { return _lastSaveError; }
  // Writes many keys at once; throws the SDK's error text. Does not save.
  toolkit::Task<> setMany(nlohmann::json values);

  std::optional<std::string> getLocale() const;
  std::string getServerHost() const;

  // MAC sign-in.
  bool macModeSupported() const { return _macModeSupported; }
  const std::string& macAddress() const { return _macAddress; }
  bool macModeEnabled() const;
  std::string macUsername() const;
  std::string macPassword() const;

  // A deep-link launch points the SDK's "server" at the link's server, with
  // "orvik_external_mode" on, for its own duration. Meanwhile the client's own requests keep to the user's
  // configured server (serverAddress answers it) and a save never stores the
  // override. Launches may overlap: the newest override still held is in
  // force, and the last to end restores the SDK's key, without saving.
  class ServerOverride {
   public:
    ServerOverride(ServerOverride&& o) noexcept : _id(std::exchange(o._id, 0)) {}
    ServerOverride(const ServerOverride&) = delete;
    ServerOverride& operator=(const ServerOverride&) = delete;
    ~ServerOverride() { end(); }
    void end();

   private:
    friend class ConfigService;
    explicit ServerOverride(uint64_t id) : _id(id) {}
    uint64_t _id;  // 0 once ended or moved from
  };
  ServerOverride overrideServer(const std::string& server);
  bool serverOverridden() const { return _userServer.has_value(); }

  void resetForTesting();

 private:
  ConfigService() = default;
  std::string text(const char* key, const char* fallback) const;
  bool flag(const char* key) const;
  toolkit::Task<> writeText(const char* key, std::string v, bool notify, const char* logPrefix);
  toolkit::Task<> writeBool(const char* key, bool v, bool notify, const char* logPrefix);
  void endOverride(uint64_t id);
  const std::string& overrideInForce() const { return _overrides.back().second; }

  bool _initialized = false;
  bool _macModeSupported = false;
  std::string _macAddress = "none";
  bool _macProbed = false;
  std::string _lastSaveError;
  // Set while a deep-link launch overrides "server": the user's own value,
  // and the user's "orvik_external_mode".
  std::optional<std::string> _userServer;
  bool _userExternalMode = false;
  // The overrides held, oldest first: id and server.
  std::vector<std::pair<uint64_t, std::string>> _overrides;
  uint64_t _nextOverrideId = 1;
};

}  // namespace orvik
