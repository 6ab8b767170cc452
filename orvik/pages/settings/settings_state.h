#pragma once
// The settings card's state and flows: the server address, the certificate
// switch and the language, the server test and the save. No GTK here; the
// card (settings_page.h) draws it and forwards the user's actions.
//
// Save writes only the keys this card shows (server, ignore_ssl, language):
// the advanced card, opened above this one, stores its own keys one by one,
// and a save here must not put back what this card read when it opened.

#include <toolkit/change_notifier.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <optional>
#include <string>
#include <vector>

#include "orvik/pages/settings/screen_host.h"

namespace orvik {

class SettingsCardHost : public SettingsScreenHost {
 public:
  virtual void setWindowTitle(const std::string& title) = 0;
};

class SettingsState : public toolkit::Lifetime {
 public:
  struct Language {
    const char* value;  // the drop-down's value
    const char* label;  // the same in every language
    const char* code;   // what "language" stores
  };
  static const std::vector<Language>& languages();
  // Stored code -> drop-down value ("zh-cn" for none or an unknown code),
  // and back ("zh" for an unknown value).
  static std::string valueForCode(const std::optional<std::string>& code);
  static std::string codeForValue(const std::string& value);

  // Whether a typed server address (blanks around it removed) can be used:
  // an optional http:// or https:// scheme, a host name, an IPv4 address or
  // a bracketed IPv6 address, an optional port from 1 to 65535 and at most a
  // trailing "/". No blanks, no user name or password, no path, query or
  // fragment. Empty is acceptable to a save: it means the built-in server.
  static bool acceptableServerAddress(const std::string& trimmed);
  static constexpr size_t kMaxAddressLength = 2048;
  static std::string trim(const std::string& s);

  // Reads every value from the configuration, before the card is drawn.
  SettingsState();

  void attach(SettingsCardHost* host);
  void detach(SettingsCardHost* host);

  const std::string& address() const { return _address; }
  void setAddress(std::string text) { _address = std::move(text); }
  bool ignoreSsl() const { return _ignoreSsl; }
  void setIgnoreSsl(bool on);
  const std::string& language() const { return _language; }
  bool testing() const { return _testing; }

  // The drop-down's choice: stored at once, the window retitled.
  toolkit::Task<> saveLanguage(std::string value);
  toolkit::Task<> testServer();
  toolkit::Task<> saveSettings();

 private:
  void _loadSettings();
  SettingsCardHost* host() const;

  HostSlot _slot;
  SettingsCardHost* _cardHost = nullptr;
  std::string _address;
  std::string _language = "zh-cn";
  bool _ignoreSsl = false;
  bool _testing = false;
};

}  // namespace orvik
