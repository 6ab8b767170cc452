/*
 * Supplies what the settings screens share: a page that paints its backdrop and puts the keyboard
 * on its default control, a box of scaled fixed width, the card header, the style sheet and the
 * message for a SettingsNotice. settingsCardScale() gives the one factor that both FixedWidthBox
 * and settingsCss() multiply by, so the card and its contents grow together. Widgets are tied to
 * the rules by style class and to later text updates by name, through find(), setLabelText() and
 * setButtonLabel().
 */
#include "orvik/pages/settings/settings_widgets.h"

#include <glibmm/main.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>
#include <toolkit/focus.h>
#include <toolkit/theme.h>
#include <toolkit/window_surface.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "orvik/components/accent_marker.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik/utils/embedded_assets.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {
namespace {

std::string px(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fpx", std::max(0.0, v));
  return buf;
}

}  // namespace

// The tighter direction decides, but never below the design size: 1.5 wide and 1.2 high give 1.2,
// while 0.8 and 0.9 give 1.
double settingsCardScale(const toolkit::Scale& s) { return std::max(std::min(s.scaleWidth(), s.scaleHeight()), 1.0); }

BackdropPage::BackdropPage() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_app_paintable(true);
  // A stack that shows this page hands the keyboard to its first control in
  // reading order, the close cross in the header: the page opens on its
  // default control instead.
  signal_map().connect([this] { _focusPending = true; });
  // One shot for each time the page is mapped: the first draw clears the flag and queues the
  // check, later draws pass straight through. Returning false lets drawing go on to on_draw().
  signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        if (!_focusPending) return false;
        _focusPending = false;
        // After the first frame: whatever moved the keyboard on the way here has done so.
        Glib::signal_idle().connect_once(
            [token = token(), this] {
              // The token comes first: the page may be destroyed before the idle call runs, and
              // get_mapped() would then touch a dead object. A page hidden again in the meantime
              // must not pull the keyboard to itself.
              if (!token.alive() || !get_mapped()) return;
              auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
              if (!window) return;
              Gtk::Widget* focus = window->get_focus();
              // Moves the keyboard in two cases: the focus is lost, or it sits on a cancel control
              // of this page, such as the header's cross. A field the user has already clicked
              // into keeps it.
              if (toolkit::focusIsLost(*window) ||
                  (focus && focus->is_ancestor(*this) && toolkit::isCancelControl(*focus)))
                focusFirst();
            },
            Glib::PRIORITY_LOW);
        return false;
      },
      false);
}

void BackdropPage::focusFirst() { toolkit::focusDefault(*this); }

std::shared_ptr<orvik_i18n::AppLocalizations> BackdropPage::l10n() const { return DialogUtils::catalogOf(*this); }

// The backdrop goes first, as the base class draws the children and they would be painted over
// otherwise.
bool BackdropPage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  _background.paint(*this, cr);
  return Gtk::Box::on_draw(cr);
}

FixedWidthBox::FixedWidthBox(std::shared_ptr<toolkit::Scale> scale, double designWidth, double heightShare)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _scale(std::move(scale)), _designWidth(designWidth), _heightShare(heightShare) {}

// The content's own width is measured but does not count: 380 units at a scale of 1.25 give 475
// pixels as both minimum and natural width. A long translation has to wrap or be cut short inside
// the card instead of widening it.
void FixedWidthBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  int childMin = 0, childNat = 0;
  Gtk::Box::get_preferred_width_vfunc(childMin, childNat);
  minimum = natural = std::max(1, static_cast<int>(std::lround(_designWidth * settingsCardScale(*_scale))));
}

// The share is a floor here: on a screen 1000 high a share of 0.8 asks for 800, or for 900 if the
// content needs that much. Without a known screen size the content decides.
void FixedWidthBox::get_preferred_height_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_height_vfunc(minimum, natural);
  if (_heightShare > 0 && _scale->hasScreenSize()) minimum = natural = std::max(minimum, static_cast<int>(_scale->screenHeight() * _heightShare));
}

// Used when the height depends on the width, as with wrapping labels. The share is the natural
// height and a ceiling for the minimum: with a share worth 800, content needing 900 reports 800
// and 800, content needing 500 reports 500 and 800.
void FixedWidthBox::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  Gtk::Box::get_preferred_height_for_width_vfunc(width, minimum, natural);
  if (_heightShare > 0 && _scale->hasScreenSize()) {
    const int h = static_cast<int>(_scale->screenHeight() * _heightShare);
    minimum = std::min(minimum, h);
    natural = h;
  }
}

// The parts are named after the prefix: "settings" gives "settings-header", "settings-title" and
// "settings-close", and SettingsPage::redraw() looks the title up by that name. The two output
// pointers are optional, and the widgets they receive belong to the header.
Gtk::Box* makeCardHeader(const std::string& name, const std::string& title, std::function<void()> onClose,
                         Gtk::Label** titleLabel, Gtk::Button** closeButton) {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  header->set_name(name + "-header");
  header->get_style_context()->add_class("orvik-settings-header");
  auto* bar = Gtk::make_managed<AccentMarker>();
  bar->get_style_context()->add_class("orvik-settings-bar");
  // A drawing area takes no size from the style sheet.
  bar->set_size_request(4, 18);
  bar->set_margin_end(10);
  bar->set_valign(Gtk::ALIGN_CENTER);
  header->pack_start(*bar, false, false);
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->set_name(name + "-title");
  label->get_style_context()->add_class("orvik-settings-title");
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  header->pack_start(*label, true, true);
  auto* close = Gtk::make_managed<Gtk::Button>("×");
  close->set_name(name + "-close");
  close->get_style_context()->add_class("orvik-settings-close");
  close->set_relief(Gtk::RELIEF_NONE);
  close->set_valign(Gtk::ALIGN_CENTER);
  close->signal_clicked().connect(std::move(onClose));
  toolkit::setCancelControl(*close);
  header->pack_end(*close, false, false);
  header->show_all();
  if (titleLabel) *titleLabel = label;
  if (closeButton) *closeButton = close;
  return header;
}

// Lengths given through d() grow with the card, 20 units at a scale of 1.5 becoming 30 pixels;
// borders and shadows are written in plain pixels and do not grow. Several rules below have equal
// weight, so their order decides which one holds.
std::string settingsCss(const toolkit::Scale& s) {
  const double k = settingsCardScale(s);
  auto d = [k](double units) { return px(units * k); };
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-settings-scroll, .orvik-settings-scroll viewport { background-color: transparent; border: none; }\n";
  css += ".orvik-settings-card { background-color: #ffffff; border-radius: " + d(12) + "; padding: " + d(18) + " " +
         d(20) + " " + d(20) + " " + d(20) + "; box-shadow: 0 8px 36px rgba(0,0,0,0.40); margin: " + d(20) +
         " 0; }\n";
  css += ".orvik-direct-card { background-image: linear-gradient(to bottom, #eaf1ff, #ffffff); }\n";
  css += ".orvik-settings-header { margin-bottom: " + d(14) + "; }\n";
  css += ".orvik-settings-title { font-size: " + d(18) + "; font-weight: 600; color: #1f2733; }\n";
  css += ".orvik-settings-card button.orvik-settings-close { min-width: " + d(28) + "; min-height: " + d(28) +
         "; padding: 0; border-radius: " + d(14) +
         "; background-image: none; background-color: transparent; border-color: transparent; box-shadow: none; "
         "text-shadow: none; }\n";
  css += ".orvik-settings-card button.orvik-settings-close:hover { background-color: rgba(0,0,0,0.06); }\n";
  css += ".orvik-settings-card button.orvik-settings-close label { font-size: " + d(20) + "; color: #757575; }\n";
  css += ".orvik-settings-label { font-size: " + d(13) + "; color: #3c4043; margin-bottom: " + d(6) + "; }\n";
  css += ".orvik-settings-row { margin-bottom: " + d(12) + "; }\n";
  css += ".orvik-settings-subtitle { font-size: " + d(11) + "; color: #80868b; }\n";
  css += ".orvik-settings-section { font-size: " + d(15) + "; font-weight: 600; color: " + accent +
         "; margin-top: " + d(10) + "; margin-bottom: " + d(10) + "; }\n";
  css += ".orvik-settings-card entry { min-height: " + d(36) + "; font-size: " + d(13) + "; border-radius: " + d(6) +
         "; padding: 0 " + d(10) +
         "; border: 1px solid #d3d8e0; background-image: none; background-color: #ffffff; box-shadow: none; "
         "color: #1f1f1f; }\n";
  css += ".orvik-settings-card entry:focus { border-color: " + accent + "; }\n";
  css += ".orvik-settings-card combobox button { min-height: " + d(32) + "; font-size: " + d(13) +
         "; border-radius: " + d(6) + "; }\n";
  css += ".orvik-settings-card combobox button:focus { border-color: " + accent + "; }\n";
  css += ".orvik-settings-card switch:checked { background-color: " + accent + "; border-color: " + accent + "; }\n";
  css += ".orvik-settings-box { border: 1px solid #dde3ec; border-radius: " + d(8) + "; padding: " + d(10) +
         "; margin-top: " + d(6) + "; }\n";
  // The outlined accent buttons: filled while the pointer is over them.
  css += ".orvik-settings-card button.orvik-outline-button { min-height: 0; min-width: 0; padding: 0 " + d(6) +
         "; border: 2px solid " + accent + "; border-radius: " + d(6) +
         "; background-image: none; background-color: #ffffff; box-shadow: none; text-shadow: none; }\n";
  css += ".orvik-settings-card button.orvik-outline-button label { color: " + accent + "; }\n";
  // Focus is shown like hover, so keyboard users see where they are; the label turns white in the
  // next rule, as accent on accent could not be read.
  css += ".orvik-settings-card button.orvik-outline-button:hover, .orvik-settings-card "
         "button.orvik-outline-button:focus { background-color: " + accent + "; }\n";
  css += ".orvik-settings-card button.orvik-outline-button:hover label, .orvik-settings-card "
         "button.orvik-outline-button:focus label { color: #ffffff; }\n";
  css += ".orvik-settings-card button.orvik-outline-button:disabled { opacity: 0.6; }\n";
  // Has to follow the outline rule, which sets both minimums to zero with the same weight. At a
  // scale of 1 a button is 90 plus 16 for padding and border, so three with two gaps of 8 take 334
  // of the 340 pixels inside the card's padding.
  css += ".orvik-settings-card button.orvik-setting-button { min-width: " + d(90) + "; min-height: " + d(30) + "; }\n";
  css += ".orvik-settings-card button.orvik-setting-button label { font-size: " + d(11 * 96.0 / 72.0) + "; }\n";
  css += ".orvik-settings-card button.orvik-action-button { min-width: " + d(110) + "; min-height: " + d(36) + "; }\n";
  css += ".orvik-settings-card button.orvik-action-button label { font-size: " + d(15) + "; }\n";
  // On a button that also has the outline class this has equal weight and wins by coming later;
  // placed before it, the button would be white with a white label.
  css += ".orvik-settings-card button.orvik-action-primary { border-color: " + accent + "; background-color: " +
         accent + "; }\n";
  css += ".orvik-settings-card button.orvik-action-primary label { color: #ffffff; }\n";
  css += ".orvik-settings-card button.orvik-action-primary:hover, .orvik-settings-card "
         "button.orvik-action-primary:focus { background-color: shade(" + accent + ", 0.85); }\n";
  css += ".orvik-settings-card spinner { min-width: " + d(14) + "; min-height: " + d(14) + "; color: " + accent +
         "; }\n";
  // The direct connection card.
  css += ".orvik-direct-icon { margin-bottom: " + d(6) + "; }\n";
  css += ".orvik-direct-title { font-size: " + d(20) + "; font-weight: 600; color: #1f2733; }\n";
  css += ".orvik-direct-subtitle { font-size: " + d(12) + "; color: #6b7280; margin-bottom: " + d(16) + "; }\n";
  css += ".orvik-direct-card entry { min-height: " + d(42) + "; margin-bottom: " + d(12) + "; }\n";
  css += ".orvik-direct-card button.orvik-direct-button { min-height: " + d(42) + "; border-radius: " + d(8) +
         "; font-size: " + d(15) + "; }\n";
  css += ".orvik-direct-card button.orvik-direct-cancel { background-image: none; background-color: #ffffff; "
         "border: 1px solid #c9ced6; box-shadow: none; text-shadow: none; }\n";
  css += ".orvik-direct-card button.orvik-direct-cancel label { color: #4a4f57; }\n";
  css += ".orvik-direct-card button.orvik-direct-connect { background-image: none; background-color: #1e4fc2; "
         "border-color: #1e4fc2; box-shadow: none; text-shadow: none; }\n";
  css += ".orvik-direct-card button.orvik-direct-connect:hover, .orvik-direct-card "
         "button.orvik-direct-connect:focus { background-color: #173f9e; }\n";
  css += ".orvik-direct-card button.orvik-direct-connect label { color: #ffffff; }\n";
  css += ".orvik-direct-card button.orvik-direct-connect spinner { color: #ffffff; min-width: " + d(20) +
         "; min-height: " + d(20) + "; }\n";
  return css;
}

// detail is used for saveSettingsFailed and connectionFailed and ignored for the rest. The switch
// has no default, so compilers can warn when a new notice lacks a case; a value outside the list
// ends in a completed future and shows nothing.
toolkit::Future<void> showSettingsNotice(Gtk::Widget& context, const orvik_i18n::AppLocalizations& l,
                                         SettingsNotice notice, const std::string& detail) {
  switch (notice) {
    case SettingsNotice::pleaseInputServerAddress:
      return DialogUtils::showWarning(context, l.pleaseInputServerAddress());
    case SettingsNotice::serverAddressFormatError: {
      // The catalog keeps this text's line separators as the two characters
      // backslash and n; the user is shown the lines.
      std::string text = l.serverAddressFormatError();
      for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) text.replace(at, 2, "\n");
      return DialogUtils::showWarning(context, text);
    }
    case SettingsNotice::pleaseInputUsername:
      return DialogUtils::showWarning(context, l.pleaseInputUsername());
    case SettingsNotice::pleaseInputPassword:
      return DialogUtils::showWarning(context, l.pleaseInputPassword());
    case SettingsNotice::connectionTestSuccess:
      return DialogUtils::showSuccess(context, l.connectionTestSuccess());
    case SettingsNotice::connectionTestFailed:
      return DialogUtils::showError(context, l.connectionTestFailed());
    case SettingsNotice::saveSuccess:
      return DialogUtils::showSuccess(context, l.saveSuccess());
    case SettingsNotice::settingsSavedSuccessfully:
      return DialogUtils::showSuccess(context, l.settingsSavedSuccessfully());
    case SettingsNotice::saveSettingsFailed:
      return DialogUtils::showError(context, l.saveSettingsFailed() + ": " + detail);
    case SettingsNotice::settingsReset:
      return DialogUtils::showInfo(context, l.settingsReset());
    case SettingsNotice::connectionFailed:
      return DialogUtils::showError(context, l.connectionFailedError(detail));
    case SettingsNotice::connectionTimedOut:
      return DialogUtils::showError(context, l.connectionFailedError(l.connectionTimeout()));
  }
  return toolkit::Future<void>::ofValue();
}

// Setting a text makes GTK lay the label out again, so an unchanged one is left alone; a redraw
// for a flipped switch passes the same texts again.
void setLabelText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
}

// Searches depth first, the root included, and returns the first match or null, so names should be
// unique within a page. A widget without a name answers with its type name, such as "GtkLabel".
Gtk::Widget* find(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* hit = find(*child, name)) return hit;
  return nullptr;
}

// Does nothing unless the label is the button's direct child. The Test button holds a stack
// instead, so SettingsPage::redraw() sets that label itself.
void setButtonLabel(Gtk::Button& button, const std::string& text) {
  if (auto* label = dynamic_cast<Gtk::Label*>(button.get_child())) setLabelText(*label, text);
}

}  // namespace orvik
