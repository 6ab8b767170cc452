#pragma once
// The advanced settings card's state and flows: 21 configuration values held
// while the card is open, stored one key at a time by Save, read again by
// Reset. No GTK here; advanced_settings_page.h draws it.

#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvik/pages/settings/screen_host.h"

namespace orvik {

class AdvancedSettingsHost : public SettingsScreenHost {
 public:
  // Puts the window into full screen; fails as the window manager does.
  virtual toolkit::Future<void> enterFullScreen() = 0;
};

class AdvancedSettingsState : public toolkit::Lifetime {
 public:
  using Value = std::variant<std::string, bool>;
  using Choices = std::vector<std::pair<std::string, std::string>>;  // stored value, label
  struct Key {
    const char* key;
    bool isText;
  };
  // The 21 keys in the order they are read and stored.
  static const std::vector<Key>& keys();
  // The drop-downs' choices; a label that is a catalog key's text is given
  // by the widget ("software" of sdl_decoder).
  static const Choices& choicesFor(const std::string& key);

  AdvancedSettingsState();

  void attach(AdvancedSettingsHost* host);
  void detach(AdvancedSettingsHost* host);

  const std::string& text(const std::string& key) const;
  bool flag(const std::string& key) const;
  void setText(const std::string& key, std::string value);
  void setFlag(const std::string& key, bool value);
  // The full-screen switch: held, and the window goes full screen at once
  // when it is turned on (not under the embedded-Linux backend).
  toolkit::Task<> setFullscreen(bool on);
  bool macModeShown() const;
  bool relayShown() const { return flag("orvik_external_mode"); }

  toolkit::Task<> saveSettings();
  void resetSettings();
  bool saving() const { return _saving; }

 private:
  void _loadSettings();
  Value& slot(const std::string& key);
  const Value& slot(const std::string& key) const;

  HostSlot _slot;
  AdvancedSettingsHost* _host = nullptr;
  std::vector<std::pair<std::string, Value>> _values;
  bool _saving = false;
};

}  // namespace orvik
