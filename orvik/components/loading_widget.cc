/*
 * Lays a dimming event box over its area with a white card in the middle that holds a busy circle
 * and a label. The constructor builds everything once; afterwards setMessage changes the text in
 * place. The style sheet, made for the current scale, supplies the dimming and the sizes.
 */
#include "orvik/components/loading_widget.h"

#include <gtkmm/box.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include "orvik/utils/dialog_utils.h"

namespace orvik {

namespace {

// The label's min-width of 160 units sets the width of the text, as the label itself asks for
// about one character.
std::string loadingCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  std::string css;
  css += ".orvik-loading { background-color: rgba(0,0,0,0.54); }\n";
  css += ".orvik-loading-card { background-color: #ffffff; border-radius: " + D::length(s, 14) + "; padding: " +
         D::length(s, 32) + " " + D::length(s, 36) + "; box-shadow: 0 4px 24px rgba(0,0,0,0.3); }\n";
  css += ".orvik-loading-spinner { min-width: " + D::length(s, 80) + "; min-height: " + D::length(s, 80) + "; }\n";
  css += ".orvik-loading-card label { min-width: " + D::length(s, 160) + "; margin-top: " + D::length(s, 20) +
         "; font-size: " + D::font(s, 15) + "; color: #333333; }\n";
  return css;
}

}  // namespace

LoadingWidget::LoadingWidget(std::string message)
    : _message(std::move(message)),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(toolkit::Scale::current(), loadingCss)) {
  set_name("loading-overlay");
  get_style_context()->add_class("orvik-loading");
  // The box needs a visible window to paint its dimming background and to receive the pointer
  // events. That window stays below the card, not above it.
  set_visible_window(true);
  set_above_child(false);
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  set_hexpand(true);
  set_vexpand(true);
  // Every pointer event in the dimmed area ends here.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK |
             Gdk::POINTER_MOTION_MASK | Gdk::TOUCH_MASK);
  // Returning true ends the event here, so it does not travel on to the parent widgets.
  signal_button_press_event().connect([](GdkEventButton*) { return true; });
  signal_button_release_event().connect([](GdkEventButton*) { return true; });
  signal_scroll_event().connect([](GdkEventScroll*) { return true; });
  signal_motion_notify_event().connect([](GdkEventMotion*) { return true; });
  signal_touch_event().connect([](GdkEventTouch*) { return true; });

  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  card->get_style_context()->add_class("orvik-loading-card");
  card->set_halign(Gtk::ALIGN_CENTER);
  card->set_valign(Gtk::ALIGN_CENTER);
  _spinner.set_name("loading-spinner");
  _spinner.get_style_context()->add_class(toolkit::theme::kBusyIndicatorClass);
  _spinner.get_style_context()->add_class("orvik-loading-spinner");
  _spinner.set_halign(Gtk::ALIGN_CENTER);
  card->pack_start(_spinner, false, false);
  _label.set_name("loading-message");
  _label.set_justify(Gtk::JUSTIFY_CENTER);
  _label.set_line_wrap(true);
  _label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  toolkit::keepWordsWhole(_label);
  _label.set_ellipsize(Pango::ELLIPSIZE_END);
  // The limit of two lines works only together with wrapping and ellipsizing, both set above.
  _label.set_lines(2);
  // The style sheet gives the label its width; this keeps a long message
  // from asking for more.
  _label.set_max_width_chars(1);
  _label.set_halign(Gtk::ALIGN_CENTER);
  card->pack_start(_label, false, false);
  add(*card);
  // The parameter is a copy, so passing the member that setMessage assigns to is fine.
  setMessage(_message);
  show_all_children();
}

LoadingWidget::~LoadingWidget() = default;

void LoadingWidget::setMessage(std::string message) {
  _message = std::move(message);
  // Set as plain text, not markup: an ampersand or "<" in a message shows as it is.
  _label.set_text(_message);
}

}  // namespace orvik
