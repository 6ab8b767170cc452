#pragma once
// The change of password, apart from its dialog: the form's checks and the
// request. The dialog shows the messages the checks give and forwards
// Confirm; what the flow needs of the screen goes through ProfileHost.

#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class ProfileHost {
 public:
  virtual ~ProfileHost() = default;
  virtual toolkit::Future<void> showSuccess(const std::string& message) = 0;
  virtual toolkit::Future<void> showError(const std::string& message) = 0;
  virtual void close() = 0;
};

struct PasswordForm {
  std::string oldPassword, newPassword, confirmation;  // as typed
};

class ProfilePageState : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  ProfilePageState(ProfileHost& host, std::shared_ptr<orvik_i18n::AppLocalizations> l10n);

  // The message under each field (old, new, confirmation); none when it passes.
  static std::array<std::optional<std::string>, 3> validate(const PasswordForm& form,
                                                           const orvik_i18n::AppLocalizations& l10n);

  bool isSubmitting() const { return _isSubmitting; }
  const std::array<std::optional<std::string>, 3>& fieldErrors() const { return _errors; }
  std::array<bool, 3> obscured{true, true, true};

  toolkit::Task<> _handleChangePassword(PasswordForm form);

 private:
  ProfileHost& _host;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  bool _isSubmitting = false;
  std::array<std::optional<std::string>, 3> _errors;
};

}  // namespace orvik
