#pragma once
// The account registration form, as a modal dialog over the sign-in screen:
//
//   co_await RegisterPage::show(*this);  // completes once it has closed
//
// It asks for a nickname and, unless MAC mode is on, a user name, the
// password twice and a login domain, requires the privacy agreement, and
// sends the registration through ApiService. In MAC mode it registers the
// machine itself (user name and password the lower-case MAC address, domain
// "mac"). A success message closes it; a refusal shows the server's message
// and leaves the form as it is. Its close icon and a tap outside close it;
// work that ends after that changes nothing and opens no dialog.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/stack.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvik/models/vm_model.h"
#include "orvik/utils/dialog_utils.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class RegisterPage : public Gtk::Box, public toolkit::Lifetime {
 public:
  // Opens the form above the screen of `context`.
  static toolkit::Future<void> show(Gtk::Widget& context);

  // The dialog's content; show() makes one. It starts loading the domains at
  // once (outside MAC mode) and closes itself through `handle`.
  RegisterPage(toolkit::DialogHandle<void> handle, std::shared_ptr<orvik_i18n::AppLocalizations> catalog,
               std::shared_ptr<toolkit::Scale> scale);
  ~RegisterPage() override;

  // What the form holds, for its opener's tests.
  bool isSubmitting() const { return _isSubmitting; }
  bool isLoadingDomains() const { return _isLoadingDomains; }
  const std::string& selectedDomain() const { return _selectedDomain; }
  const std::vector<DomainModel>& domains() const { return _domains; }
  bool agreedToPrivacyPolicy() const { return _agreedToPrivacyPolicy; }
  bool macMode() const { return _macMode; }

  // What the privacy link of the agreement row opens above `context`: the
  // policy's reading dialog unless replaced.
  static std::function<void(Gtk::Widget& context)> openPrivacyPolicy;

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  struct Field {
    Gtk::Entry* entry = nullptr;
    Gtk::Label* error = nullptr;
    std::function<std::string(const std::string&)> validator;  // empty when the text passes
  };

  toolkit::Task<> _loadDomains();
  toolkit::Task<> _submitRegister();
  void _buildRegisterCard();
  Field _buildInputField(Gtk::Box& parent, const char* name, const std::string& hintText,
                         std::function<std::string(const std::string&)> validator, bool obscureText = false);
  bool validateForm();
  void toggleAgreement();
  void rebuild();

  toolkit::DialogHandle<void> _handle;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  bool _macMode = false;

  std::string _selectedDomain;
  std::vector<DomainModel> _domains;
  bool _isSubmitting = false;
  bool _isLoadingDomains = true;
  bool _agreedToPrivacyPolicy = false;

  Field _nickname, _username, _password, _confirmPassword;
  Gtk::Stack* _domainBox = nullptr;
  Gtk::Label* _domainText = nullptr;
  std::unique_ptr<Gtk::Menu> _domainMenu;
  OutlineIcon* _agreeBox = nullptr;
  bool _linkTapped = false;
  Gtk::Button* _submit = nullptr;
  Gtk::Stack* _submitFace = nullptr;
};

}  // namespace orvik
