/*
 * Builds a modal form for a refused desktop login and turns what is typed into the caller's
 * answer. The static show takes the catalog and the scale from the calling widget and lets
 * toolkit::showDialog create the dialog around a handle. Enter in the password field and the
 * Reconnect button both lead to _submit, which closes the handle once submission accepts the
 * fields; Cancel and Escape dismiss it. The constructor creates both fields, and the handlers and
 * on_map rely on those pointers. _obscurePassword is the one state behind both the password's
 * visibility and the eye icon.
 */
#include "orvik/components/auth_retry_dialog.h"

#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/inherited.h>
#include <toolkit/focus.h>
#include <toolkit/rounded_rect.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <cmath>

#include "orvik/components/eye_icon.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

// A closed padlock outline in one colour, on the 24-unit icon grid.
class LockIcon : public Gtk::DrawingArea {
 public:
  // Without a window of its own the icon draws straight onto the parent's, so the card's white
  // shows between the strokes.
  explicit LockIcon(std::uint32_t argb) : _color(argb) { set_has_window(false); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // The largest centred square is used: in an area of 48 by 24 the side is 24, the drawing moves
    // 12 to the right and the scale is 1. An empty area is left before scaling, because a scale of
    // zero is an error in cairo.
    const double side = std::min(get_allocated_width(), get_allocated_height());
    if (side <= 0) return true;
    cr->translate((get_allocated_width() - side) / 2, (get_allocated_height() - side) / 2);
    cr->scale(side / 24.0, side / 24.0);
    // The colour is packed as 0xAARRGGBB, so red sits in bits 16 to 23 and alpha in the top byte.
    cr->set_source_rgba(((_color >> 16) & 0xFF) / 255.0, ((_color >> 8) & 0xFF) / 255.0, (_color & 0xFF) / 255.0,
                        ((_color >> 24) & 0xFF) / 255.0);
    cr->set_line_width(2);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    // Shackle, then body, then the key hole.
    cr->move_to(8, 10.5);
    cr->line_to(8, 7.5);
    // The y axis points down, so going from pi to 2 pi runs over the top, from (8, 7.5) through
    // (12, 3.5) to (16, 7.5). The legs on both sides end at 10.5, the upper edge of the body.
    cr->arc(12, 7.5, 4, M_PI, 2 * M_PI);
    cr->line_to(16, 10.5);
    cr->stroke();
    toolkit::roundedRect(cr, 5, 10.5, 14, 10, 2);
    cr->stroke();
    cr->arc(12, 15, 1.3, 0, 2 * M_PI);
    cr->fill();
    return true;
  }
  void get_preferred_width_vfunc(int& minimum, int& natural) const override { minimum = natural = side(); }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override { minimum = natural = side(); }

 private:
  // Takes the icon's size from the style sheet's min-width and uses it for the height too, so one
  // CSS length keeps the icon square and in scale. The const_cast is there because the C getter
  // wants a non-const context; nothing is changed through it.
  int side() const {
    int value = 0;
    auto* ctx = const_cast<LockIcon*>(this)->get_style_context()->gobj();
    gtk_style_context_get(ctx, gtk_style_context_get_state(ctx), "min-width", &value, nullptr);
    return std::max(0, value);
  }
  std::uint32_t _color;
};

// Cuts ASCII blanks from both ends: in "  ada " b is 2 and e is 4, so substr(2, 3) gives "ada". A
// text of blanks alone returns early, since substr from npos would throw.
std::string trim(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Writes the style sheet for one scale. Lengths and font sizes go through DialogUtils, while the
// hairline borders and the shadow stay in plain pixels. The selectors start at the dialog's own
// class, so the entry and button rules do not reach other widgets.
std::string authRetryCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-auth-retry { background-color: #ffffff; border-radius: " + D::length(s, 16) + "; padding: " +
         D::length(s, 24) + " " + D::length(s, 24) + " " + D::length(s, 18) + " " + D::length(s, 24) +
         "; box-shadow: 0 4px 24px rgba(0,0,0,0.28); }\n";
  css += ".orvik-auth-retry .orvik-auth-lock { min-width: " + D::length(s, 24) + "; }\n";
  css += ".orvik-auth-retry .orvik-auth-title { font-size: " + D::font(s, 20) +
         "; font-weight: 600; color: #1f1f1f; }\n";
  css += ".orvik-auth-retry .orvik-auth-message { font-size: " + D::font(s, 15) + "; color: #424242; margin-top: " +
         D::length(s, 16) + "; }\n";
  css += ".orvik-auth-retry .orvik-auth-vm { font-size: " + D::font(s, 13) + "; color: #757575; margin-top: " +
         D::length(s, 6) + "; }\n";
  css += ".orvik-auth-retry .orvik-auth-label { font-size: " + D::font(s, 13) + "; color: #555a63; margin-top: " +
         D::length(s, 14) + "; margin-bottom: " + D::length(s, 4) + "; }\n";
  css += ".orvik-auth-retry entry { min-height: " + D::length(s, 40) + "; font-size: " + D::font(s, 14) +
         "; border-radius: " + D::length(s, 8) + "; padding: 0 " + D::length(s, 12) +
         "; border: 1px solid #d3d8e0; background-color: #ffffff; box-shadow: none; }\n";
  css += ".orvik-auth-retry entry:focus { border-color: " + accent + "; }\n";
  css += ".orvik-auth-retry .orvik-auth-actions { margin-top: " + D::length(s, 24) + "; }\n";
  css += ".orvik-auth-retry button { font-size: " + D::font(s, 15) + "; min-height: " + D::length(s, 36) +
         "; padding: 0 " + D::length(s, 22) + "; border-radius: " + D::length(s, 8) + "; margin-left: " +
         D::length(s, 8) + "; }\n";
  css += ".orvik-auth-retry button.orvik-auth-cancel { background-image: none; background-color: transparent; "
         "border-color: transparent; box-shadow: none; text-shadow: none; }\n";
  css += ".orvik-auth-retry button.orvik-auth-cancel label { color: " + accent + "; }\n";
  css += ".orvik-auth-retry button.orvik-auth-cancel:focus { background-color: alpha(" + accent + ", 0.10); }\n";
  return css;
}

// A left-aligned label that wraps to the width it is given, breaking inside a word if the word
// alone is too long.
Gtk::Label* wrapped(const std::string& text, const char* name, const char* cssClass) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_name(name);
  l->get_style_context()->add_class(cssClass);
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // Keeps the natural width at about one character, so a long message cannot widen the dialog. The
  // price is a huge height request at that width, which get_preferred_height_vfunc deals with.
  l->set_max_width_chars(1);
  return l;
}

}  // namespace

std::string AuthRetryDialog::errorDisplayMessage(const orvik_i18n::AppLocalizations& l10n,
                                                 const std::string& errorCode) {
  // Looks for the reason anywhere in the code, case included, so prefixes do not matter:
  // "connect_wrong_password" matches "wrong_password" and gives the message about the user name
  // and password. The order of the tests decides when a code names two reasons.
  auto has = [&](const char* s) { return errorCode.find(s) != std::string::npos; };
  if (has("auth_failure") || has("wrong_password")) return l10n.authFailureUsernamePasswordIncorrect();
  if (has("account_disabled")) return l10n.accountDisabled();
  if (has("account_locked")) return l10n.accountLocked();
  if (has("account_expired")) return l10n.accountExpired();
  if (has("access_denied")) return l10n.accessDenied();
  return l10n.authenticationFailed();
}

// A password made of blanks counts as filled in, because blanks may belong to it; a user name made
// of blanks counts as empty.
std::optional<Credentials> AuthRetryDialog::submission(const std::string& username, const std::string& password) {
  std::string user = trim(username);
  if (user.empty() || password.empty()) return std::nullopt;
  return Credentials{{"username", user}, {"password", password}};
}

toolkit::Future<std::optional<Credentials>> AuthRetryDialog::show(Gtk::Widget& context, const VmModel& vm,
                                                                   const std::string& username) {
  // Both are looked up at the calling widget and handed to the constructor, because the new dialog
  // has no parent yet through which it could find them.
  auto catalog = DialogUtils::catalogOf(context);
  auto scale = toolkit::Scale::of(context);
  try {
    // The lambda captures by value, so it holds its own copies of vm and username and does not
    // depend on the caller's references. The fixed error code selects the message about a wrong
    // user name or password.
    return toolkit::showDialog<Credentials>(context, [=](toolkit::DialogHandle<Credentials> handle) -> Gtk::Widget* {
      return Gtk::make_managed<AuthRetryDialog>(handle, vm, "connect_wrong_password", username, catalog, scale);
    });
  } catch (const std::logic_error&) {
    LogService::instance().error(LogCategory::connection, "Cannot ask for the desktop's credentials",
                                 std::current_exception());
    // If the dialog cannot be opened, the caller gets a finished future without a value, the same
    // answer as for Cancel, and needs no error path of its own.
    return toolkit::Future<std::optional<Credentials>>::ofValue(std::nullopt);
  }
}

// Members are initialised in the order the class declares them: _scale has to stay ahead of
// _style, which is built from it. A null catalog or scale is replaced by a lookup, so the body can
// use both without a check.
AuthRetryDialog::AuthRetryDialog(toolkit::DialogHandle<Credentials> handle, const VmModel& vm, std::string errorCode,
                                 const std::string& username, std::shared_ptr<orvik_i18n::AppLocalizations> catalog,
                                 std::shared_ptr<toolkit::Scale> scale)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _handle(std::move(handle)),
      _vm(vm),
      _errorCode(std::move(errorCode)),
      _l10n(catalog ? std::move(catalog) : DialogUtils::catalogOf(*this)),
      _scale(scale ? std::move(scale) : toolkit::Scale::current()),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, authRetryCss)) {
  set_name("auth-retry-dialog");
  get_style_context()->add_class("orvik-auth-retry");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  DialogUtils::provideCatalog(*this, _l10n);

  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  // Box spacing is a whole number of pixels, hence the rounding of the scaled length.
  titleRow->set_spacing(static_cast<int>(std::lround(DialogUtils::pixels(*_scale, 12))));
  auto* lock = Gtk::make_managed<LockIcon>(DialogUtils::kOrange);
  lock->set_name("auth-retry-lock");
  lock->get_style_context()->add_class("orvik-auth-lock");
  lock->set_valign(Gtk::ALIGN_CENTER);
  titleRow->pack_start(*lock, false, false);
  // The title expands to fill the row; its own natural width is about one character, and without
  // the expansion it would wrap down a narrow column.
  titleRow->pack_start(*wrapped(_l10n->authenticationFailed(), "auth-retry-title", "orvik-auth-title"), true, true);
  pack_start(*titleRow, false, false);

  pack_start(*wrapped(errorDisplayMessage(*_l10n, _errorCode), "auth-retry-message", "orvik-auth-message"), false,
             false);
  pack_start(*wrapped(_l10n->vm() + ": " + _vm.vmname, "auth-retry-vm", "orvik-auth-vm"), false, false);

  // Stacks a label above its entry and returns the entry. The mnemonic link ties the label to the
  // field, also for assistive tools, and the width of one character leaves the entry's real width
  // to the dialog.
  auto field = [&](const std::string& label, const char* name) {
    auto* l = wrapped(label, (std::string(name) + "-label").c_str(), "orvik-auth-label");
    pack_start(*l, false, false);
    auto* e = Gtk::make_managed<Gtk::Entry>();
    e->set_name(name);
    e->set_width_chars(1);
    l->set_mnemonic_widget(*e);
    pack_start(*e, false, false);
    return e;
  };
  _usernameField = field(_l10n->username(), "auth-retry-username");
  _usernameField->set_text(username);
  toolkit::setDefaultFocus(*_usernameField);
  // The handler reads _passwordField when Enter is pressed, not when it is connected, so it may be
  // set up before that field exists.
  _usernameField->signal_activate().connect([this] { _passwordField->grab_focus(); });
  _passwordField = field(_l10n->password(), "auth-retry-password");
  // Has to agree with the initial true of _obscurePassword, as toggleObscure flips the flag and
  // derives the visibility from it.
  _passwordField->set_visibility(false);
  _passwordField->set_invisible_char(U'•');
  _passwordField->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _passwordField->signal_activate().connect([this] { _submit(); });
  // An entry can have an icon at either end and reports both through this signal, so the position
  // is checked.
  _passwordField->signal_icon_release().connect([this](Gtk::EntryIconPosition pos, const GdkEventButton*) {
    if (pos == Gtk::ENTRY_ICON_SECONDARY) toggleObscure();
  });
  // Puts the first eye into the password field, and so has to come after the field is created.
  _updateEye();

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  actions->get_style_context()->add_class("orvik-auth-actions");
  actions->set_halign(Gtk::ALIGN_END);
  auto* cancel = Gtk::make_managed<Gtk::Button>(_l10n->cancel());
  cancel->set_name("auth-retry-cancel");
  cancel->get_style_context()->add_class("orvik-auth-cancel");
  cancel->signal_clicked().connect([this] { _cancel(); });
  toolkit::setCancelControl(*cancel);
  actions->pack_start(*cancel, false, false);
  auto* reconnect = Gtk::make_managed<Gtk::Button>(_l10n->reconnectToVM());
  reconnect->set_name("auth-retry-reconnect");
  reconnect->get_style_context()->add_class(toolkit::theme::kPrimaryButtonClass);
  reconnect->signal_clicked().connect([this] { _submit(); });
  actions->pack_start(*reconnect, false, false);
  pack_start(*actions, false, false);
  // Escape cancels, as the Cancel button does.
  signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        // Connected ahead of the default handler. Other keys return false and travel on as usual;
        // a true here would swallow them.
        if (event->keyval != GDK_KEY_Escape) return false;
        _cancel();
        return true;
      },
      false);
  show_all_children();
}

// The 48 repeats the two side paddings of 24 units in authRetryCss, so a change to one needs the
// same change in the other.
void AuthRetryDialog::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // The content column is 380 units wide, inside 24 units of padding each side.
  DialogUtils::pinWidth(*_scale, 380 + 48, minimum, natural);
}

void AuthRetryDialog::get_preferred_height_vfunc(int& minimum, int& natural) const {
  // The wrapped texts may shrink to one character, so the box's own answer is
  // their height at that width: far taller than any window. The dialog is
  // always given its pinned width, so its height is the height at that width.
  int widthMinimum = 0, widthNatural = 0;
  // Asks this class's own width method, not the box's, so that the height is measured at the
  // pinned width.
  get_preferred_width_vfunc(widthMinimum, widthNatural);
  Gtk::Box::get_preferred_height_for_width_vfunc(widthMinimum, minimum, natural);
}

// Runs when the dialog appears on screen. The base class goes first so that the children are
// mapped before one of them takes the focus.
void AuthRetryDialog::on_map() {
  Gtk::Box::on_map();
  _usernameField->grab_focus();
  // Focus selects all; leave the caret at the end of the prefilled name.
  _usernameField->select_region(-1, -1);
}

// The first call turns the initial true into false: the text becomes readable and the eye is drawn
// open. The typed password stays as it is.
void AuthRetryDialog::toggleObscure() {
  _obscurePassword = !_obscurePassword;
  _passwordField->set_visibility(!_obscurePassword);
  _updateEye();
}

void AuthRetryDialog::_updateEye() {
  // Never below 12 pixels: if 18 units come to 9 pixels at a small scale, the picture is still 12.
  const int size = std::max(12, static_cast<int>(std::lround(DialogUtils::pixels(*_scale, 18))));
  // The icon is a finished bitmap, so a change of state needs a new one. An activatable icon is
  // what emits the release signal that the constructor listens to.
  _passwordField->set_icon_from_pixbuf(eyeIcon(_obscurePassword, size, 0xFF80868F), Gtk::ENTRY_ICON_SECONDARY);
  _passwordField->set_icon_activatable(true, Gtk::ENTRY_ICON_SECONDARY);
}

void AuthRetryDialog::_submit() {
  auto result = submission(_usernameField->get_text(), _passwordField->get_text());
  // With a field still empty the dialog stays open and keeps what was typed.
  if (!result) return;
  _handle.close(std::move(*result));
}

void AuthRetryDialog::_cancel() { _handle.dismiss(); }

}  // namespace orvik
