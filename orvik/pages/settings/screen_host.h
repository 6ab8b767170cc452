#pragma once
// What the settings screens' flows need of the widget that shows them, kept
// free of GTK so the flows run and are tested on a bare main loop.
//
// A flow asks whether its screen is still shown after every awaited step;
// a screen that has gone shows nothing and changes nothing. A screen's
// state may outlive one widget: when the shell rebuilds in a new language
// it makes a new widget around the same state, which becomes the host.

#include <toolkit/future.h>

#include <string>

namespace orvik {

// The outcomes a settings screen reports; the widget turns each into its
// dialog and catalog text. `detail` carries a failure's reason.
enum class SettingsNotice {
  pleaseInputServerAddress,  // warning
  serverAddressFormatError,  // warning
  pleaseInputUsername,       // warning
  pleaseInputPassword,       // warning
  connectionTestSuccess,     // success
  connectionTestFailed,      // error
  saveSuccess,               // success (settings card)
  settingsSavedSuccessfully, // success (advanced card)
  saveSettingsFailed,        // error: "<saveSettingsFailed>: <detail>"
  settingsReset,             // info
  connectionFailed,          // error: connectionFailedError(detail)
  connectionTimedOut,        // error: connectionFailedError(<connectionTimeout>)
};

class SettingsScreenHost {
 public:
  virtual ~SettingsScreenHost() = default;
  virtual bool isShown() const = 0;
  // Completes when the user has closed the message.
  virtual toolkit::Future<void> notify(SettingsNotice notice, const std::string& detail = {}) = 0;
  // The state changed: draw it again.
  virtual void redraw() = 0;
};

// Holds the host of a state; the host detaches itself when it goes.
class HostSlot {
 public:
  void attach(SettingsScreenHost* host) { _host = host; }
  void detach(SettingsScreenHost* host) {
    if (_host == host) _host = nullptr;
  }
  bool shown() const { return _host && _host->isShown(); }
  SettingsScreenHost* get() const { return shown() ? _host : nullptr; }
  void redraw() const {
    if (auto* h = get()) h->redraw();
  }
  // A message that nobody can see completes at once.
  toolkit::Future<void> notify(SettingsNotice n, const std::string& detail = {}) const {
    if (auto* h = get()) return h->notify(n, detail);
    return toolkit::Future<void>::ofValue();
  }

 private:
  SettingsScreenHost* _host = nullptr;
};

}  // namespace orvik
