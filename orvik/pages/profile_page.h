#pragma once
// The change-password dialog of the desktop list:
//
//   co_await ProfilePage::show(*this);  // completes once it has closed
//
// Three hidden password fields (old, new, new again) with their eyes, and
// Confirm, which checks the form and sends the change. A success message
// closes it; a refusal shows the server's message and keeps what was typed.
// Its close icon closes it without a request; a tap outside does too.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>
#include <toolkit/future.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>

#include <array>
#include <memory>

#include "orvik/pages/profile_page_state.h"

namespace orvik {

class ProfilePage : public Gtk::Box, public ProfileHost {
 public:
  static toolkit::Future<void> show(Gtk::Widget& context);

  ProfilePage(toolkit::DialogHandle<void> handle, std::shared_ptr<orvik_i18n::AppLocalizations> catalog,
              std::shared_ptr<toolkit::Scale> scale);
  ~ProfilePage() override;

  ProfilePageState& state() { return *_state; }

  toolkit::Future<void> showSuccess(const std::string& message) override;
  toolkit::Future<void> showError(const std::string& message) override;
  void close() override;

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void on_map() override;

 private:
  void rebuild();
  void submit();

  toolkit::DialogHandle<void> _handle;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  std::unique_ptr<ProfilePageState> _state;
  toolkit::Subscription _sub;
  std::array<Gtk::Entry*, 3> _fields{};
  std::array<Gtk::Label*, 3> _errors{};
  Gtk::Button* _confirm = nullptr;
  Gtk::Stack* _confirmFace = nullptr;
};

}  // namespace orvik
