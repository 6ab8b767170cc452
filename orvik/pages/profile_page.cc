/*
 * Shows the change-password dialog and keeps its widgets in step with a ProfilePageState. The
 * entries hold the typed text, while the state holds what decides their look: which fields are
 * masked, the error of each field and whether a submission is running. Data goes down through
 * submit(), which hands the three texts to the state, and comes back through the listener, which
 * runs rebuild() to copy the state into the widgets. The page also passes itself to the state, so
 * the state must be gone before the page is.
 */
#include "orvik/pages/profile_page.h"

#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <cmath>

#include "orvik/components/eye_icon.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

// Builds the whole sheet for one scale. Sizes go through D::length and D::font, while the 1px
// borders and the shadow are plain pixels and stay the same at every scale.
std::string profileCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  const std::string red = toolkit::theme::cssColor(DialogUtils::kRed);
  std::string css;
  css += ".orvik-profile { background-image: linear-gradient(to bottom, #ffffff, #eaf0fb); border-radius: " +
         D::length(s, 16) + "; padding: " + D::length(s, 14) + " " + D::length(s, 16) + " " + D::length(s, 16) +
         "; box-shadow: 0 4px 24px rgba(0,0,0,0.28); }\n";
  css += ".orvik-profile-title { font-size: " + D::font(s, 18) + "; font-weight: 600; color: #1f1f1f; }\n";
  // The radius of 15 is half the 30 of the minimum sides, which makes the background shown on
  // focus and hover round. Change the two together.
  css += ".orvik-profile button.orvik-profile-close { min-width: " + D::length(s, 30) + "; min-height: " +
         D::length(s, 30) + "; padding: 0; border-radius: " + D::length(s, 15) +
         "; background-image: none; background-color: transparent; border-color: transparent; box-shadow: none; }\n";
  css += ".orvik-profile button.orvik-profile-close:focus, .orvik-profile button.orvik-profile-close:hover { "
         "background-color: rgba(0,0,0,0.08); }\n";
  css += ".orvik-profile-close-icon { min-width: " + D::length(s, 16) + "; min-height: " + D::length(s, 16) + "; }\n";
  css += ".orvik-profile entry { min-height: " + D::length(s, 42) + "; font-size: " + D::font(s, 14) +
         "; border-radius: " + D::length(s, 8) + "; padding: 0 " + D::length(s, 12) +
         "; border: 1px solid #d3d8e0; background-color: #ffffff; box-shadow: none; margin-top: " + D::length(s, 10) +
         "; }\n";
  css += ".orvik-profile entry:focus { border-color: " + accent + "; }\n";
  css += ".orvik-profile .orvik-field-message { font-size: " + D::font(s, 12) + "; color: " + red +
         "; margin-top: " + D::length(s, 4) + "; margin-left: " + D::length(s, 4) + "; }\n";
  css += ".orvik-profile button.orvik-profile-confirm { min-height: " + D::length(s, 42) + "; margin-top: " +
         D::length(s, 16) + "; border-radius: " + D::length(s, 8) + "; font-size: " + D::font(s, 15) + "; }\n";
  css += ".orvik-profile-busy { min-width: " + D::length(s, 20) + "; min-height: " + D::length(s, 20) + "; }\n";
  return css;
}

}  // namespace

// The catalog and the scale are looked up from the caller's widget before the dialog exists, and
// the builder keeps its own copies of both.
toolkit::Future<void> ProfilePage::show(Gtk::Widget& context) {
  auto catalog = DialogUtils::catalogOf(context);
  auto scale = toolkit::Scale::of(context);
  try {
    return toolkit::showDialog<void>(
        context,
        [=](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
          return Gtk::make_managed<ProfilePage>(handle, catalog, scale);
        },
        toolkit::DialogOptions{.barrierDismissible = true});
  } catch (const std::logic_error&) {
    LogService::instance().error(LogCategory::system, "Cannot show the change-password dialog",
                                 std::current_exception());
    // An already completed future lets a caller that waits for the dialog carry on. Only
    // std::logic_error ends here; other exceptions reach the caller.
    return toolkit::Future<void>::ofValue();
  }
}

// _style is built from _scale, so _scale has to be declared before it in the class: members are
// initialised in declaration order, whatever the order written here.
ProfilePage::ProfilePage(toolkit::DialogHandle<void> handle, std::shared_ptr<orvik_i18n::AppLocalizations> catalog,
                         std::shared_ptr<toolkit::Scale> scale)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _handle(std::move(handle)),
      _l10n(catalog ? std::move(catalog) : DialogUtils::catalogOf(*this)),
      _scale(scale ? std::move(scale) : toolkit::Scale::current()),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, profileCss)) {
  set_name("profile-dialog");
  get_style_context()->add_class("orvik-profile");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  DialogUtils::provideCatalog(*this, _l10n);
  _state = std::make_unique<ProfilePageState>(*this, _l10n);
  // rebuild() uses the entries, error labels and confirm button created further down, so the state
  // must not notify before the constructor has finished.
  _sub = _state->addListener([this] { rebuild(); });

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  auto* title = Gtk::make_managed<Gtk::Label>(_l10n->modifyPassword());
  title->set_name("profile-title");
  title->get_style_context()->add_class("orvik-profile-title");
  title->set_xalign(0);
  header->pack_start(*title, true, true);
  auto* close = Gtk::make_managed<Gtk::Button>();
  close->set_name("profile-close");
  close->get_style_context()->add_class("orvik-profile-close");
  auto* cross = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::close, 0xFF80868F);
  cross->get_style_context()->add_class("orvik-profile-close-icon");
  close->add(*cross);
  close->signal_clicked().connect([this] { _handle.dismiss(); });
  toolkit::setCancelControl(*close);
  header->pack_end(*close, false, false);
  pack_start(*header, false, false);

  const std::array<std::string, 3> hints = {_l10n->oldPassword(), _l10n->newPassword(), _l10n->confirmPassword()};
  const std::array<const char*, 3> names = {"profile-old", "profile-new", "profile-confirm-field"};
  for (size_t i = 0; i < 3; ++i) {
    auto* e = Gtk::make_managed<Gtk::Entry>();
    e->set_name(names[i]);
    e->set_placeholder_text(hints[i]);
    // A request of one character lets the entries follow the panel's width instead of setting it.
    e->set_width_chars(1);
    e->set_visibility(false);
    e->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
    e->signal_icon_release().connect([this, i](Gtk::EntryIconPosition pos, const GdkEventButton*) {
      if (pos != Gtk::ENTRY_ICON_SECONDARY) return;
      _state->obscured[i] = !_state->obscured[i];
      // The flag is written straight into the state, which sends no notification for it, so the
      // redraw is called here.
      rebuild();
    });
    // Enter moves on; in the last field it confirms.
    e->signal_activate().connect([this, i] {
      // _fields is read when Enter is pressed, not when the handler is connected, so field 0 can
      // lead to field 1 although that entry is made in the next round.
      if (i < 2)
        _fields[i + 1]->grab_focus();
      else
        submit();
    });
    pack_start(*e, false, false);
    _fields[i] = e;
    auto* message = Gtk::make_managed<Gtk::Label>("");
    message->set_name(std::string(names[i]) + "-error");
    message->get_style_context()->add_class("orvik-field-message");
    message->set_xalign(0);
    message->set_line_wrap(true);
    // With wrapping on, this keeps the natural width small: a long error takes more lines rather
    // than widening the dialog.
    message->set_max_width_chars(1);
    // Keeps show_all_children() below from revealing empty error lines; rebuild() alone decides
    // when one is visible.
    message->set_no_show_all(true);
    pack_start(*message, false, false);
    _errors[i] = message;
  }

  _confirm = Gtk::make_managed<Gtk::Button>();
  _confirm->set_name("profile-confirm");
  _confirm->get_style_context()->add_class(toolkit::theme::kPrimaryButtonClass);
  _confirm->get_style_context()->add_class("orvik-profile-confirm");
  // A stack sizes itself for its largest child by default, so the button keeps its size when the
  // label gives way to the circle.
  _confirmFace = Gtk::make_managed<Gtk::Stack>();
  _confirmFace->add(*Gtk::make_managed<Gtk::Label>(_l10n->confirm()), "label");
  auto* busy = Gtk::make_managed<BusyCircle>(0xFFFFFFFF);
  busy->set_name("profile-busy");
  busy->get_style_context()->add_class("orvik-profile-busy");
  busy->set_halign(Gtk::ALIGN_CENTER);
  _confirmFace->add(*busy, "busy");
  _confirm->add(*_confirmFace);
  _confirm->signal_clicked().connect([this] { submit(); });
  pack_start(*_confirm, false, false);
  toolkit::setDefaultFocus(*_fields[0]);
  show_all_children();
  // Has to follow show_all_children(), because a stack only switches to a child that is itself
  // visible.
  rebuild();
}

// The subscription goes before the state it listens to, and both go while the widgets that
// rebuild() touches still exist.
ProfilePage::~ProfilePage() {
  _sub = {};
  _state.reset();
}

void ProfilePage::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // The box measures itself first because pinWidth works on these two results.
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  DialogUtils::pinWidth(*_scale, 291, minimum, natural);
}

void ProfilePage::on_map() {
  // The base call maps the children, so the first entry is already mapped when it takes the focus.
  Gtk::Box::on_map();
  _fields[0]->grab_focus();
}

void ProfilePage::submit() {
  // The insensitive button does not cover every way in: Enter in the last field comes straight
  // here, and this check stops a second submission.
  if (_state->isSubmitting()) return;
  _state->_handleChangePassword({_fields[0]->get_text(), _fields[1]->get_text(), _fields[2]->get_text()}).detach();
}

// Sets every state-dependent property afresh from the state, so it can be called at any time and
// any number of times once the widgets exist.
void ProfilePage::rebuild() {
  // Rounded to whole pixels and never below 12: a scaled size of 22.5 gives 23, and 9 gives 12.
  const int size = std::max(12, static_cast<int>(std::lround(DialogUtils::pixels(*_scale, 18))));
  for (size_t i = 0; i < 3; ++i) {
    bool hidden = _state->obscured[i];
    _fields[i]->set_visibility(!hidden);
    _fields[i]->set_icon_from_pixbuf(eyeIcon(hidden, size, 0xFF80868F), Gtk::ENTRY_ICON_SECONDARY);
    _fields[i]->set_icon_activatable(true, Gtk::ENTRY_ICON_SECONDARY);
    const auto& e = _state->fieldErrors()[i];
    _errors[i]->set_text(e.value_or(""));
    // A field without an error hides its label, which then takes no room in the box.
    _errors[i]->set_visible(e.has_value());
    _fields[i]->get_style_context()->remove_class("orvik-field-invalid");
  }
  _confirm->set_sensitive(!_state->isSubmitting());
  _confirmFace->set_visible_child(_state->isSubmitting() ? "busy" : "label");
}

// The message's future is passed on unchanged, so the caller can wait for it before closing the
// page.
toolkit::Future<void> ProfilePage::showSuccess(const std::string& message) {
  return DialogUtils::showSuccess(*this, message);
}
toolkit::Future<void> ProfilePage::showError(const std::string& message) {
  return DialogUtils::showError(*this, message);
}
void ProfilePage::close() { _handle.close(); }

}  // namespace orvik
