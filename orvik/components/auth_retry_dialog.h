#pragma once
// Asks once more for a desktop's user name and password after the SDK
// reported that the desktop's login was refused:
//
//   auto credentials = co_await AuthRetryDialog::show(*this, vm, failure.username);
//   if (!credentials) co_return "connection_cancelled";
//   launch again with (*credentials)["username"], (*credentials)["password"]
//
// It only collects them; the caller connects. A tap outside does not close
// it; Cancel answers no value, Reconnect (or Enter in the password field)
// answers both fields once neither is empty.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <toolkit/future.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvik/models/vm_model.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

using Credentials = std::map<std::string, std::string>;  // "username", "password"

class AuthRetryDialog : public Gtk::Box {
 public:
  static toolkit::Future<std::optional<Credentials>> show(Gtk::Widget& context, const VmModel& vm,
                                                          const std::string& username);

  // The message for why the login was refused: the first of the known
  // reasons that the code names, else the plain "authentication failed".
  static std::string errorDisplayMessage(const orvik_i18n::AppLocalizations& l10n, const std::string& errorCode);
  // What a submit answers for the two fields as typed: the user name
  // trimmed, the password untouched; nothing while either is empty.
  static std::optional<Credentials> submission(const std::string& username, const std::string& password);

  AuthRetryDialog(toolkit::DialogHandle<Credentials> handle, const VmModel& vm, std::string errorCode,
                  const std::string& username, std::shared_ptr<orvik_i18n::AppLocalizations> catalog,
                  std::shared_ptr<toolkit::Scale> scale);

  bool obscurePassword() const { return _obscurePassword; }
  void toggleObscure();

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_map() override;

 private:
  void _submit();
  void _cancel();
  void _updateEye();

  toolkit::DialogHandle<Credentials> _handle;
  VmModel _vm;
  std::string _errorCode;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  Gtk::Entry* _usernameField = nullptr;
  Gtk::Entry* _passwordField = nullptr;
  bool _obscurePassword = true;
};

}  // namespace orvik
