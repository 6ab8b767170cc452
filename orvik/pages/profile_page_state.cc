/*
 * Checks a change-of-password form and sends it, reporting through the host and the change
 * listeners. A submission runs in a fixed order: validate, mark as submitting, await the request,
 * show the outcome. The submitting flag turns a second submission away, so each path that ends in
 * a message also clears it.
 */
#include "orvik/pages/profile_page_state.h"

#include <glib.h>

#include "orvik/services/api_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

// Text made of blanks alone gives an empty string. For "  ab " the kept indexes run from 2 to 3,
// so the length is 3 - 2 + 1 = 2.
std::string trim(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Characters as UTF-16 counts them: one unit, two beyond the basic plane.
size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (const char* p = s.c_str(); *p;) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // A malformed or cut-off byte counts as one unit and moves on by one byte, so the loop still
      // reaches the terminator.
      ++n;
      ++p;
      continue;
    }
    // An emoji above U+FFFF counts as two, so three of them meet the minimum of six in validate.
    n += c > 0xFFFF ? 2 : 1;
    p = g_utf8_next_char(p);
  }
  return n;
}

}  // namespace

ProfilePageState::ProfilePageState(ProfileHost& host, std::shared_ptr<orvik_i18n::AppLocalizations> l10n)
    : _host(host), _l10n(std::move(l10n)) {}

std::array<std::optional<std::string>, 3> ProfilePageState::validate(const PasswordForm& form,
                                                                     const orvik_i18n::AppLocalizations& l10n) {
  std::array<std::optional<std::string>, 3> e;
  if (form.oldPassword.empty()) e[0] = l10n.pleaseInputOldPassword();
  if (form.newPassword.empty())
    e[1] = l10n.pleaseInputNewPassword();
  else if (utf16Length(form.newPassword) < 6)
    e[1] = l10n.passwordMinLength();
  if (form.confirmation.empty())
    e[2] = l10n.pleaseInputNewPasswordAgain();
  else if (form.confirmation != form.newPassword)
    e[2] = l10n.passwordsDoNotMatch();
  return e;
}

toolkit::Task<> ProfilePageState::_handleChangePassword(PasswordForm form) {
  if (_isSubmitting) co_return;
  _errors = validate(form, *_l10n);
  notifyListeners();
  for (const auto& e : _errors)
    if (e) co_return;
  _isSubmitting = true;
  notifyListeners();
  std::string failure;
  try {
    Json answer = co_await ApiService::instance().changePassword(trim(form.oldPassword), trim(form.newPassword));
    auto success = answer.find("success");
    if (success != answer.end() && success->is_boolean() && success->get<bool>()) {
      LogService::instance().info(LogCategory::system, "Password changed successfully");
      co_await _host.showSuccess(_l10n->operationSuccess());
      _isSubmitting = false;
      notifyListeners();
      _host.close();
      co_return;
    }
    std::string message = _l10n->operationFailed();
    if (auto m = answer.find("message"); m != answer.end() && !m->is_null()) {
      if (!m->is_string()) throw TypeError("the answer's message is not a text");
      if (!m->get<std::string>().empty()) message = m->get<std::string>();
    }
    // Cleared before the message opens; on success the flag holds until the message has closed.
    _isSubmitting = false;
    notifyListeners();
    co_await _host.showError(message);
    co_return;
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    auto error = std::current_exception();
    LogService::instance().error(LogCategory::system, "Failed to change password", error);
    // C++ allows no co_await inside a handler, so the text is carried out and shown after it.
    failure = describeError(error);
  }
  _isSubmitting = false;
  notifyListeners();
  co_await _host.showError(_l10n->operationFailed() + ": " + failure);
}

}  // namespace orvik
