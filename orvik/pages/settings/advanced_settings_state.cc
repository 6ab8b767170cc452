/*
 * Keeps a working copy of the advanced settings between ConfigService and the page that shows
 * them. One table of bindings drives both directions: loading calls its getters in order to fill
 * _values, and saving calls its setters with the values at the same positions. An edit changes
 * only the copy and asks for a redraw; saveSettings() writes the copy out, and resetSettings()
 * reads it in again. The host can go away while a task runs, so notices and the fullscreen switch
 * first check that one is shown.
 */
#include "orvik/pages/settings/advanced_settings_state.h"

#include <stdexcept>

#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/platform_utils.h"

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }

using Getter = std::function<AdvancedSettingsState::Value(ConfigService&)>;
using Setter = std::function<toolkit::Task<>(ConfigService&, const AdvancedSettingsState::Value&)>;

// isText must match the kind that get returns and set takes. It picks the default when a read
// fails, and a mismatch would make std::get throw.
struct Binding {
  const char* key;
  bool isText;
  Getter get;
  Setter set;
};

// The lambda's stated return type turns the getter's plain result into a Value. The setter gets
// its argument out of a Value held by reference, so the caller must keep that Value alive until
// the task ends; saveSettings() does so with its local copy.
#define TEXT_KEY(k, getter, setter)                                                                       \
  Binding{k, true, [](ConfigService& c) -> AdvancedSettingsState::Value { return c.getter(); },          \
          [](ConfigService& c, const AdvancedSettingsState::Value& v) { return c.setter(std::get<std::string>(v)); }}
#define BOOL_KEY(k, getter, setter)                                                                       \
  Binding{k, false, [](ConfigService& c) -> AdvancedSettingsState::Value { return c.getter(); },         \
          [](ConfigService& c, const AdvancedSettingsState::Value& v) { return c.setter(std::get<bool>(v)); }}

// The order matters: _values follows it position by position, and saving stops at the first
// failure, so the keys further down are then not written. The table is built on first use and does
// not change.
const std::vector<Binding>& bindings() {
  static const std::vector<Binding> table = {
      TEXT_KEY("connecttype", connecttype, setConnecttype),
      TEXT_KEY("serial", serial, setSerial),
      BOOL_KEY("debug", debug, setDebug),
      BOOL_KEY("menubar", menubar, setMenubar),
      BOOL_KEY("fullscreen", fullscreen, setFullscreen),
      BOOL_KEY("autologin", autoLogin, setAutoLogin),
      BOOL_KEY("macmode", macMode, setMacMode),
      BOOL_KEY("usbautoconnect", usbAutoConnect, setUsbAutoConnect),
      TEXT_KEY("bitrate", bitrate, setBitrate),
      TEXT_KEY("fps", fps, setFps),
      BOOL_KEY("moonlight_game", moonlightGame, setMoonlightGame),
      TEXT_KEY("moonlight_encoder", moonlightEncoder, setMoonlightEncoder),
      TEXT_KEY("moonlight_decoder", moonlightDecoder, setMoonlightDecoder),
      BOOL_KEY("moonlight_444", moonlight444, setMoonlight444),
      BOOL_KEY("orvik_external_mode", orvikExternalMode, setOrvikExternalMode),
      BOOL_KEY("orvik_use_relay", orvikUseRelay, setOrvikUseRelay),
      BOOL_KEY("thin_mode", thinMode, setThinMode),
      TEXT_KEY("sdl_decoder", sdlDecoder, setSdlDecoder),
      TEXT_KEY("sdl_renderer", sdlRenderer, setSdlRenderer),
      BOOL_KEY("remotemgr", remoteMgr, setRemoteMgr),
      BOOL_KEY("hidesetting", hideSetting, setHideSetting),
  };
  return table;
}

#undef TEXT_KEY
#undef BOOL_KEY

}  // namespace

// Derived from the bindings once, so a key added there appears here without a second list to
// maintain.
const std::vector<AdvancedSettingsState::Key>& AdvancedSettingsState::keys() {
  static const std::vector<Key> out = [] {
    std::vector<Key> k;
    for (const auto& b : bindings()) k.push_back({b.key, b.isText});
    return k;
  }();
  return out;
}

// Each choice pairs the stored value with its display text; an empty text leaves the wording to
// the page. A key with no list, such as "serial", gets the shared empty one. The tables are
// static, so the returned reference stays valid.
const AdvancedSettingsState::Choices& AdvancedSettingsState::choicesFor(const std::string& key) {
  static const std::vector<std::pair<std::string, Choices>> table = {
      {"connecttype",
       {{"freerdp2", "FreeRDP2"},
        {"freerdp3", "FreeRDP3"},
        {"spice", "SPICE"},
        {"moonlight", "Moonlight"},
        {"blast", "Blast"},
        {"pcoip", "PCOIP"},
        {"orvik", "ORVIK"}}},
      {"bitrate", {{"10", "10M"}, {"30", "30M"}, {"50", "50M"}, {"100", "100M"}, {"auto", "auto"}}},
      {"fps", {{"60", "60"}, {"120", "120"}, {"144", "144"}, {"auto", "auto"}}},
      {"moonlight_encoder", {{"AV1", "AV1"}, {"H.264", "H.264"}, {"HEVC", "HEVC"}, {"auto", "auto"}}},
      {"moonlight_decoder", {{"auto", "auto"}, {"hardware", "hardware"}, {"software", "software"}}},
      {"sdl_decoder", {{"auto", "auto"}, {"software", ""}, {"h264", "H.264"}, {"h265", "H.265"}}},
      {"sdl_renderer", {{"auto", "auto"}, {"gl", "OpenGL"}, {"sdl", "SDL Canvas"}, {"sink", "Sink"}}},
  };
  static const Choices none;
  for (const auto& [k, c] : table)
    if (k == key) return c;
  return none;
}

AdvancedSettingsState::AdvancedSettingsState() { _loadSettings(); }

// The latest host replaces the one before. The plain pointer is kept beside the slot because
// setFullscreen() calls the host directly.
void AdvancedSettingsState::attach(AdvancedSettingsHost* host) {
  _host = host;
  _slot.attach(host);
}

// Clears the pointer only for the current host. If page B attaches before page A is destroyed, A's
// late detach leaves B in place.
void AdvancedSettingsState::detach(AdvancedSettingsHost* host) {
  if (_host == host) _host = nullptr;
  _slot.detach(host);
}

void AdvancedSettingsState::_loadSettings() {
  auto& config = ConfigService::instance();
  std::vector<std::pair<std::string, Value>> values;
  for (const auto& b : bindings()) {
    // The default has the kind the key needs, "" or false, so text() and flag() still work after a
    // failed read.
    Value v = b.isText ? Value(std::string()) : Value(false);
    try {
      v = b.get(config);
    } catch (...) {
      log().error(LogCategory::system, std::string("Failed to read setting ") + b.key, std::current_exception());
    }
    // Also reached after a failed read: leaving an entry out would shift those after it, and
    // saveSettings() would hand them to the wrong setters.
    values.emplace_back(b.key, std::move(v));
  }
  _values = std::move(values);
}

// Throws for an unknown key, so a misspelt one shows at once and is not added as a new setting.
AdvancedSettingsState::Value& AdvancedSettingsState::slot(const std::string& key) {
  for (auto& [k, v] : _values)
    if (k == key) return v;
  throw std::out_of_range("no advanced setting " + key);
}

// The cast is sound because the other overload changes nothing itself, and the result is const
// again here.
const AdvancedSettingsState::Value& AdvancedSettingsState::slot(const std::string& key) const {
  return const_cast<AdvancedSettingsState*>(this)->slot(key);
}

// The reference points into _values, so it must not be kept across a Reset, which replaces the
// list. Asking for the wrong kind, as in text("debug"), throws.
const std::string& AdvancedSettingsState::text(const std::string& key) const { return std::get<std::string>(slot(key)); }
bool AdvancedSettingsState::flag(const std::string& key) const { return std::get<bool>(slot(key)); }

void AdvancedSettingsState::setText(const std::string& key, std::string value) {
  auto& v = slot(key);
  // An unchanged value causes no redraw. With "60" held for "fps", a second "60" ends here, while
  // "120" is stored and drawn.
  if (std::get<std::string>(v) == value) return;
  v = std::move(value);
  _slot.redraw();
}

void AdvancedSettingsState::setFlag(const std::string& key, bool value) {
  auto& v = slot(key);
  if (std::get<bool>(v) == value) return;
  v = value;
  _slot.redraw();
}

bool AdvancedSettingsState::macModeShown() const { return ConfigService::instance().macModeSupported(); }

// The flag changes in every case, but is stored only by a save. The window is switched only when
// turning on; turning off leaves it as it is. If the switch fails, the error is logged and the
// flag stays on.
toolkit::Task<> AdvancedSettingsState::setFullscreen(bool on) {
  setFlag("fullscreen", on);
  if (PlatformUtils::isELinux() || !on || !_slot.shown() || !_host) co_return;
  try {
    co_await _host->enterFullScreen();
    log().info(LogCategory::system, "Switched to fullscreen mode");
  } catch (...) {
    log().error(LogCategory::system, "Failed to toggle fullscreen", std::current_exception());
  }
}

toolkit::Task<> AdvancedSettingsState::saveSettings() {
  // Stores wait for nothing, but a second press while the first is on its
  // way would interleave the two.
  if (_saving) co_return;
  _saving = true;
  auto& config = ConfigService::instance();
  // Carries the error text out of the handler, since C++ allows no co_await inside a catch block
  // and the notice has to be awaited.
  std::string failure;
  try {
    // The values as they are now: a Reset meanwhile does not mix two sets.
    auto values = _values;
    const auto& table = bindings();
    for (size_t i = 0; i < table.size(); ++i) {
      co_await table[i].set(config, values[i].second);
      // A setter logs a save that did not reach the disk and goes on; the
      // user is told instead, and the keys after it are not written.
      if (!config.lastSaveError().empty())
        throw std::runtime_error(config.lastSaveError());
    }
    log().info(LogCategory::system, "Advanced settings saved");
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::system, "Failed to save advanced settings", error);
    failure = describeError(error);
    // An empty text means success below, so an error without a description needs some text to be
    // reported as a failure.
    if (failure.empty()) failure = "unknown error";
  }
  // Cleared before the notice, so an open message does not block the next save.
  _saving = false;
  // The page may have closed during the save; the outcome is then only in the log.
  if (!_slot.shown()) co_return;
  if (failure.empty())
    co_await _slot.notify(SettingsNotice::settingsSavedSuccessfully);
  else
    co_await _slot.notify(SettingsNotice::saveSettingsFailed, failure);
}

// Goes back to what ConfigService holds, not to factory values, and drops edits not saved. Nothing
// waits for the notice; the empty continuation just receives its finished future.
void AdvancedSettingsState::resetSettings() {
  _loadSettings();
  _slot.redraw();
  if (_slot.shown()) _slot.notify(SettingsNotice::settingsReset).then([](toolkit::Future<void>) {});
}

}  // namespace orvik
