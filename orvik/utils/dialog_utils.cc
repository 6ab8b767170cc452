/*
 * Builds the application's message and confirmation dialogs along with the small widgets they are
 * made of: drawn icons, a busy circle and a scroller that fits its content. The show methods
 * choose an icon, colour and title, take the language catalogue and scale from the calling widget,
 * and have the toolkit's modal layer build a MessageDialogView. Sizes are given in design units
 * and pass through DialogUtils::factor, so text, padding and widths grow together. The buttons
 * close the dialog through its handle, which settles the future the caller holds. If no modal
 * layer is available, the message is logged and the future is settled at once.
 */
#include "orvik/utils/dialog_utils.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/inherited.h>
#include <toolkit/modal.h>
#include <toolkit/rounded_rect.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

// Negative lengths are clamped to zero, and two decimals are kept so that scaled sizes are not
// rounded to whole pixels: 15 units at factor 1.25 give "18.75px".
std::string cssPx(double px) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fpx", std::max(0.0, px));
  return buf;
}

// Reads an integer style property for the widget's current state. The const_cast is needed because
// gtkmm offers the style context only on a non-const widget, while the size methods that call this
// are const.
int cssLength(const Gtk::Widget& w, const char* property) {
  int value = 0;
  auto* ctx = const_cast<Gtk::Widget&>(w).get_style_context()->gobj();
  gtk_style_context_get(ctx, gtk_style_context_get_state(ctx), property, &value, nullptr);
  return std::max(0, value);
}

Gtk::Border cssMargin(const Gtk::Widget& w) {
  auto ctx = const_cast<Gtk::Widget&>(w).get_style_context();
  return ctx->get_margin(ctx->get_state());
}

// The colour is packed as 0xAARRGGBB: 0x80FF0000 gives red 1.0, green and blue 0, and alpha
// 128/255, about 0.5.
void setCairoColor(const Cairo::RefPtr<Cairo::Context>& cr, std::uint32_t argb) {
  cr->set_source_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                      ((argb >> 24) & 0xFF) / 255.0);
}

// The message dialogs' style; every length is in design units.
std::string messageDialogCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-msg-dialog { background-color: #ffffff; border-radius: " + D::length(s, 16) +
         "; padding: " + D::length(s, 24) + " " + D::length(s, 24) + " " + D::length(s, 18) + " " + D::length(s, 24) +
         "; min-width: " + D::length(s, 440) + "; box-shadow: 0 4px 24px rgba(0,0,0,0.28); }\n";
  css += ".orvik-msg-dialog .orvik-msg-icon { min-width: " + D::length(s, 24) + "; min-height: " + D::length(s, 24) +
         "; margin-right: " + D::length(s, 12) + "; }\n";
  css += ".orvik-msg-dialog .orvik-msg-title { font-size: " + D::font(s, 20) +
         "; font-weight: 600; color: #1f1f1f; }\n";
  css += ".orvik-msg-dialog .orvik-msg-text { font-size: " + D::font(s, 15) + "; color: #424242; margin-top: " +
         D::length(s, 16) + "; }\n";
  css += ".orvik-msg-dialog .orvik-msg-actions { margin-top: " + D::length(s, 24) + "; }\n";
  css += ".orvik-msg-dialog button { font-size: " + D::font(s, 15) + "; min-height: " + D::length(s, 36) +
         "; padding: 0 " + D::length(s, 22) + "; border-radius: " + D::length(s, 8) + "; margin-left: " +
         D::length(s, 8) + "; }\n";
  // A theme may paint buttons with an image, border and shadows, so each is reset to leave plain
  // accent-coloured text.
  css += ".orvik-msg-dialog button.orvik-msg-cancel { background-image: none; background-color: transparent; "
         "border-color: transparent; box-shadow: none; text-shadow: none; color: " +
         accent + "; }\n";
  css += ".orvik-msg-dialog button.orvik-msg-cancel:hover { background-color: alpha(" + accent + ", 0.08); }\n";
  // The label is a style node of its own, and a theme rule aimed at it would win over the colour
  // inherited from the button.
  css += ".orvik-msg-dialog button.orvik-msg-cancel label { color: " + accent + "; }\n";
  return css;
}

// One message or confirmation dialog: title row, message, actions.
class MessageDialogView : public Gtk::Box {
 public:
  // Lays out the fixed parts: the title row, the scrolling message and an empty action row.
  // Buttons are added afterwards with addButton, because their actions need the dialog's handle.
  // The style sheet is built from the shared scale and owned by the view, so it lives as long as
  // the dialog.
  MessageDialogView(const std::shared_ptr<toolkit::Scale>& scale, OutlineIcon::Shape shape, std::uint32_t color,
                    const std::string& title, const std::string& message)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
        _scale(scale),
        _style(std::make_unique<toolkit::ScaledStyleSheet>(scale, messageDialogCss)) {
    set_name("message-dialog");
    get_style_context()->add_class("orvik-msg-dialog");
    set_halign(Gtk::ALIGN_CENTER);
    set_valign(Gtk::ALIGN_CENTER);

    auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    auto* icon = Gtk::make_managed<OutlineIcon>(shape, color);
    icon->set_name("dialog-icon");
    icon->get_style_context()->add_class("orvik-msg-icon");
    icon->set_valign(Gtk::ALIGN_CENTER);
    titleRow->pack_start(*icon, false, false);
    auto* titleLabel = Gtk::make_managed<Gtk::Label>(title);
    titleLabel->set_name("dialog-title");
    titleLabel->get_style_context()->add_class("orvik-msg-title");
    titleLabel->set_xalign(0);
    titleLabel->set_line_wrap(true);
    titleLabel->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    // Limits the label's natural width to about one character, so a long title cannot widen the
    // dialog; the label is packed to expand, fills the row it is given and wraps there.
    titleLabel->set_max_width_chars(1);
    toolkit::keepWordsWhole(*titleLabel);
    titleRow->pack_start(*titleLabel, true, true);
    pack_start(*titleRow, false, false);

    // Shown whole, on as many lines as it takes.
    auto* text = Gtk::make_managed<Gtk::Label>(message);
    text->set_name("dialog-message");
    text->get_style_context()->add_class("orvik-msg-text");
    text->set_xalign(0);
    text->set_line_wrap(true);
    text->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    text->set_max_width_chars(1);
    text->set_selectable(false);
    PangoAttrList* attrs = pango_attr_list_new();
    // The list takes over the attribute, so only the list is released below; the label holds its
    // own reference to it.
    pango_attr_list_insert(attrs, pango_attr_line_height_new(1.5));
    gtk_label_set_attributes(text->gobj(), attrs);
    pango_attr_list_unref(attrs);
    toolkit::keepWordsWhole(*text);
    auto* scroller = Gtk::make_managed<FittedScroller>(true);
    // Caps the message's height at 640 design units and, when the screen size is known, at the
    // screen's height less 240 units for the rest of the dialog. At factor 1 on a 768-pixel screen
    // that is min(640, 528) = 528; longer text scrolls.
    scroller->room = [scale](int) {
      double room = DialogUtils::pixels(*scale, 640);
      if (scale->hasScreenSize()) room = std::min(room, scale->screenHeight() - DialogUtils::pixels(*scale, 240));
      return std::max(1, static_cast<int>(room));
    };
    scroller->add(*text);
    pack_start(*scroller, false, false);

    _actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    _actions->get_style_context()->add_class("orvik-msg-actions");
    _actions->set_halign(Gtk::ALIGN_END);
    pack_start(*_actions, false, false);
    show_all_children();
  }

  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    // Pins the natural width as well as the minimum, so short and long messages give dialogs of
    // the same width.
    DialogUtils::pinWidth(*_scale, 440, minimum, natural);
  }

  Gtk::Button& addButton(const std::string& label, const char* name, bool primary) {
    auto* b = Gtk::make_managed<Gtk::Button>(label);
    b->set_name(name);
    b->get_style_context()->add_class(primary ? toolkit::theme::kPrimaryButtonClass : "orvik-msg-cancel");
    _actions->pack_start(*b, false, false);
    // Buttons arrive after the constructor's show_all_children, so each has to be shown by itself.
    b->show();
    return *b;
  }

 private:
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  Gtk::Box* _actions = nullptr;
};

}  // namespace

// ---- OutlineIcon -------------------------------------------------------------

OutlineIcon::OutlineIcon(Shape shape, std::uint32_t argb) : _shape(shape), _color(argb) {
  // Drawn on its parent's window. A window of its own would take pointer
  // events it does not want and hand them to the nearest window that does,
  // past the buttons and rows it sits in: a tap on a button's icon would
  // not press the button.
  set_has_window(false);
}

void OutlineIcon::setShape(Shape shape) {
  // An unchanged value returns early and saves a redraw.
  if (shape == _shape) return;
  _shape = shape;
  queue_draw();
}

void OutlineIcon::setColor(std::uint32_t argb) {
  if (argb == _color) return;
  _color = argb;
  queue_draw();
}

bool OutlineIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The style sheet's margins are space around the drawing.
  auto m = cssMargin(*this);
  cr->translate(m.get_left(), m.get_top());
  const double w = get_allocated_width() - m.get_left() - m.get_right();
  const double h = get_allocated_height() - m.get_top() - m.get_bottom();
  // The icon takes the largest square that fits and is centred in what remains, so a wide
  // allocation does not stretch it.
  const double side = std::min(w, h);
  if (side <= 0) return true;
  // Drawn on a 24-unit grid, as icon sets are.
  cr->translate((w - side) / 2, (h - side) / 2);
  // From here on coordinates and line widths are in grid units: with a side of 48 pixels one unit
  // is 2 pixels, and the line width of 2 becomes 4.
  cr->scale(side / 24.0, side / 24.0);
  setCairoColor(cr, _color);
  cr->set_line_width(2);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);

  // Each helper ends in a stroke or fill, which empties the path; otherwise cairo would join the
  // next arc to the last point with a straight line.
  auto circle = [&] {
    cr->arc(12, 12, 9, 0, 2 * M_PI);
    cr->stroke();
  };
  auto disc = [&](double x, double y, double r) {
    cr->arc(x, y, r, 0, 2 * M_PI);
    cr->fill();
  };
  auto line = [&](double x0, double y0, double x1, double y1) {
    cr->move_to(x0, y0);
    cr->line_to(x1, y1);
    cr->stroke();
  };
  auto tick = [&] {
    cr->move_to(7.6, 12.4);
    cr->line_to(10.6, 15.4);
    cr->line_to(16.6, 9.2);
    cr->stroke();
  };

  switch (_shape) {
    case Shape::checkCircle:
      circle();
      tick();
      break;
    case Shape::checkCircleFilled:
      disc(12, 12, 10);
      // The mark is painted white over the disc, whatever colour the icon has.
      cr->set_source_rgb(1, 1, 1);
      cr->set_line_width(2.2);
      tick();
      break;
    case Shape::errorCircle:
      circle();
      line(12, 7.4, 12, 12.8);
      disc(12, 16.4, 1.25);
      break;
    case Shape::warningTriangle:
      cr->move_to(12, 3.2);
      cr->line_to(21.6, 20.2);
      cr->line_to(2.4, 20.2);
      cr->close_path();
      cr->stroke();
      line(12, 9.4, 12, 13.8);
      disc(12, 16.9, 1.2);
      break;
    case Shape::infoCircle:
      circle();
      disc(12, 7.7, 1.25);
      line(12, 11, 12, 16.6);
      break;
    case Shape::questionCircle:
      circle();
      // The hook runs from the left over the top to 54 degrees past the right-hand side (2.3 pi),
      // then curves back to the centre line at y = 13.9, above the dot.
      cr->arc(12, 9.6, 2.9, M_PI, 2.3 * M_PI);
      cr->curve_to(13.9, 11.8, 12, 12.3, 12, 13.9);
      cr->stroke();
      disc(12, 17, 1.2);
      break;
    case Shape::refresh: {
      // Most of a circle, clockwise from the upper right round to the top,
      // where the arrow head points on into the gap.
      const double r = 7.2, a0 = -0.22 * M_PI, a1 = 1.40 * M_PI;
      cr->arc(12, 12, r, a0, a1);
      cr->stroke();
      // The arc stops at 1.40 pi and the arrow head is centred a little further on, at 1.47 pi, so
      // the line's round end is covered by the head.
      const double e = 1.47 * M_PI;
      const double px = 12 + r * std::cos(e), py = 12 + r * std::sin(e);
      const double tx = -std::sin(e), ty = std::cos(e);  // along the arc
      const double nx = std::cos(e), ny = std::sin(e);   // outward
      // The tip lies 3.4 units ahead along the tangent; the two base corners lie 1.2 behind and
      // 3.2 to either side along the radius.
      cr->move_to(px + 3.4 * tx, py + 3.4 * ty);
      cr->line_to(px - 1.2 * tx + 3.2 * nx, py - 1.2 * ty + 3.2 * ny);
      cr->line_to(px - 1.2 * tx - 3.2 * nx, py - 1.2 * ty - 3.2 * ny);
      cr->close_path();
      cr->fill();
      break;
    }
    case Shape::timer:
      // The dial is set below the middle: with radius 7.5 its top is at y = 6, which leaves room
      // for the bar at y = 3.
      cr->arc(12, 13.5, 7.5, 0, 2 * M_PI);
      cr->stroke();
      line(9.5, 3, 14.5, 3);
      line(12, 13.5, 12, 9.2);
      line(18.2, 6.6, 19.6, 5.2);
      break;
    case Shape::close:
      line(6.5, 6.5, 17.5, 17.5);
      line(17.5, 6.5, 6.5, 17.5);
      break;
    case Shape::chevronDown:
      cr->move_to(6, 9);
      cr->line_to(12, 15);
      cr->line_to(18, 9);
      cr->stroke();
      break;
    case Shape::dot:
      // Radius 12 fills the whole grid, so the dot's diameter equals the side of the icon.
      disc(12, 12, 12);
      break;
    case Shape::checkBoxOff:
      toolkit::roundedRect(cr, 3.5, 3.5, 17, 17, 3);
      cr->stroke();
      break;
    case Shape::checkBoxOn:
      // Filled to the same outer edge as the empty box: there the 2-unit line around 3.5 to 20.5
      // reaches from 2.5 to 21.5, which is this rectangle. The box therefore keeps its size when
      // toggled.
      toolkit::roundedRect(cr, 2.5, 2.5, 19, 19, 3.5);
      cr->fill();
      cr->set_source_rgb(1, 1, 1);
      cr->set_line_width(2.4);
      tick();
      break;
  }
  return true;
}

// The size comes from the style sheet alone. A min-width of 24 px with a right margin of 12 px
// asks for 36; without a min-width only the margins remain, and on_draw then has nothing to paint.
void OutlineIcon::get_preferred_width_vfunc(int& minimum, int& natural) const {
  auto m = cssMargin(*this);
  minimum = natural = cssLength(*this, "min-width") + m.get_left() + m.get_right();
}

void OutlineIcon::get_preferred_height_vfunc(int& minimum, int& natural) const {
  auto m = cssMargin(*this);
  minimum = natural = cssLength(*this, "min-height") + m.get_top() + m.get_bottom();
}

// ---- BusyCircle -------------------------------------------------------------------

BusyCircle::BusyCircle(std::uint32_t argb) : _color(argb) { set_has_window(false); }

// The circle repaints on each frame while it is mapped, so there is no check here for an unchanged
// colour.
void BusyCircle::setColor(std::uint32_t argb) {
  _color = argb;
  queue_draw();
}

void BusyCircle::get_preferred_width_vfunc(int& minimum, int& natural) const {
  auto m = cssMargin(*this);
  minimum = natural = cssLength(*this, "min-width") + m.get_left() + m.get_right();
}

void BusyCircle::get_preferred_height_vfunc(int& minimum, int& natural) const {
  auto m = cssMargin(*this);
  minimum = natural = cssLength(*this, "min-height") + m.get_top() + m.get_bottom();
}

// The animation runs only while the widget is mapped. A _tick of zero means that no callback is
// installed, which keeps a second one from being added.
void BusyCircle::on_map() {
  Gtk::DrawingArea::on_map();
  if (!_tick)
    _tick = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
      queue_draw();
      // Returning true keeps the callback installed for the next frame.
      return true;
    });
}

void BusyCircle::on_unmap() {
  if (_tick) remove_tick_callback(_tick);
  // Cleared so that the next on_map installs a new callback; a stale id would leave the circle
  // standing still.
  _tick = 0;
  Gtk::DrawingArea::on_unmap();
}

bool BusyCircle::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto m = cssMargin(*this);
  const double w = get_allocated_width() - m.get_left() - m.get_right();
  const double h = get_allocated_height() - m.get_top() - m.get_bottom();
  const double side = std::min(w, h);
  if (side <= 0) return true;
  // The line is 8.5% of the side but at least 2 pixels: a side of 48 gives 4.08, while 20 would
  // give 1.7 and is raised to 2.
  const double stroke = std::max(2.0, side * 0.085);
  // Half the line's width lies outside the radius, so taking the full width off the side keeps the
  // stroke within the square.
  const double r = (side - stroke) / 2;
  // One turn every 1.4 s while the arc grows and shrinks.
  const double t = g_get_monotonic_time() / 1e6;
  const double start = std::fmod(t / 1.4, 1.0) * 2 * M_PI;
  // The sine term swings between 0 and 1, so the arc's length runs from 0.35 pi (63 degrees) to
  // 0.35 + 0.55 * 2.2 = 1.56 pi (about 281 degrees) and back every 1.8 s. It never closes into a
  // full circle.
  const double sweep = M_PI * (0.35 + 0.55 * (1 + std::sin(t * 2 * M_PI / 1.8)) / 2 * 2.2);
  setCairoColor(cr, _color);
  cr->set_line_width(stroke);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->arc(m.get_left() + w / 2, m.get_top() + h / 2, r, start, start + sweep);
  cr->stroke();
  return true;
}

// ---- FittedScroller -------------------------------------------------------------

FittedScroller::FittedScroller(bool showBar) {
  // Width is not scrolled, so the content has to fit or wrap. Without a bar the EXTERNAL policy
  // still lets the content be higher than the view and be scrolled by other means.
  set_policy(Gtk::POLICY_NEVER, showBar ? Gtk::POLICY_AUTOMATIC : Gtk::POLICY_EXTERNAL);
}

// A scrolled window does not by default ask for its content's height, so this asks the child and
// uses its natural height, cut to what room() allows. With a room of 528, content of 80 asks for
// 80 and content of 900 for 528. The result does not fall below the scroller's own minimum.
void FittedScroller::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  Gtk::ScrolledWindow::get_preferred_height_for_width_vfunc(width, minimum, natural);
  if (const Gtk::Widget* content = get_child()) {
    int contentMinimum = 0, contentNatural = 0;
    content->get_preferred_height_for_width(width, contentMinimum, contentNatural);
    natural = std::max(minimum, contentNatural);
  }
  if (room) natural = std::max(minimum, std::min(natural, room(width)));
}

// ---- DialogUtils ------------------------------------------------------------

void DialogUtils::pinWidth(const toolkit::Scale& s, double designWidth, int& minimum, int& natural) {
  // Content that needs more than the design width still gets it; otherwise 440 units at factor
  // 1.25 give exactly 550 pixels. Making natural equal to minimum stops the content from asking
  // for more.
  minimum = std::max(minimum, static_cast<int>(std::lround(pixels(s, designWidth))));
  natural = minimum;
}

// The smaller of the two scales is used so that a dialog fits in both directions, and it does not
// drop below 1: scales of 1.5 and 1.25 give 1.25, while 0.8 and 1.2 give 1.
double DialogUtils::factor(const toolkit::Scale& s) { return std::max(std::min(s.scaleWidth(), s.scaleHeight()), 1.0); }
double DialogUtils::pixels(const toolkit::Scale& s, double designUnits) { return designUnits * factor(s); }
std::string DialogUtils::length(const toolkit::Scale& s, double designUnits) { return cssPx(pixels(s, designUnits)); }
double DialogUtils::fontPixels(const toolkit::Scale& s, double designSize) { return designSize * factor(s); }
std::string DialogUtils::font(const toolkit::Scale& s, double designSize) { return cssPx(fontPixels(s, designSize)); }

// Falls back to the English catalogue when none is provided above the widget, so that the dialogs
// still have button labels.
std::shared_ptr<orvik_i18n::AppLocalizations> DialogUtils::catalogOf(const Gtk::Widget& context) {
  if (auto catalog = orvik_i18n::AppLocalizations::of(context)) return catalog;
  return orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
}

// Makes the caller's catalogue available to lookups that start inside the dialog's content, which
// need not be a descendant of the calling widget.
void DialogUtils::provideCatalog(Gtk::Widget& content, std::shared_ptr<orvik_i18n::AppLocalizations> catalog) {
  toolkit::provideInherited<orvik_i18n::AppLocalizations>(content, std::move(catalog));
}

// The catalogue and scale are read from the context first and captured by value, so the builder
// does not need the calling widget. Of the exceptions showDialog may raise, only std::logic_error
// is handled here; others reach the caller.
toolkit::Future<void> DialogUtils::_buildMessageDialog(Gtk::Widget& context, OutlineIcon::Shape icon,
                                                       std::uint32_t iconColor, const std::string& message,
                                                       const std::string& title) {
  auto catalog = catalogOf(context);
  auto scale = toolkit::Scale::of(context);
  try {
    return toolkit::showDialog<void>(
        context,
        [=](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
          auto* view = Gtk::make_managed<MessageDialogView>(scale, icon, iconColor, title, message);
          provideCatalog(*view, catalog);
          auto& ok = view->addButton(catalog->ok(), "dialog-ok", true);
          ok.signal_clicked().connect([handle] { handle.close(); });
          // Enter confirms; Escape closes it as a tap outside does.
          toolkit::setDefaultFocus(ok);
          return view;
        },
        toolkit::DialogOptions{.barrierDismissible = true});
  } catch (const std::logic_error&) {
    // A screen outside any window with a modal layer: nothing can be shown.
    LogService::instance().error(LogCategory::system, "Cannot show dialog \"" + title + "\": " + message,
                                 std::current_exception());
    // A future that is already settled lets a caller awaiting the dialog go on instead of waiting
    // for a close that cannot come.
    return toolkit::Future<void>::ofValue();
  }
}

toolkit::Future<void> DialogUtils::showSuccess(Gtk::Widget& context, const std::string& message,
                                               const std::optional<std::string>& title) {
  return _buildMessageDialog(context, OutlineIcon::Shape::checkCircle, kGreen, message, title.value_or("Success"));
}

toolkit::Future<void> DialogUtils::showError(Gtk::Widget& context, const std::string& message,
                                             const std::optional<std::string>& title) {
  return _buildMessageDialog(context, OutlineIcon::Shape::errorCircle, kRed, message, title.value_or("Error"));
}

toolkit::Future<void> DialogUtils::showWarning(Gtk::Widget& context, const std::string& message) {
  return _buildMessageDialog(context, OutlineIcon::Shape::warningTriangle, kOrange, message, "Warning");
}

toolkit::Future<void> DialogUtils::showInfo(Gtk::Widget& context, const std::string& message) {
  // The title is the catalogue's privacyPolicy text for each message shown this way, so a caller
  // with another subject cannot set a title here.
  return _buildMessageDialog(context, OutlineIcon::Shape::infoCircle, toolkit::theme::kAccentColor, message,
                             catalogOf(context)->privacyPolicy());
}

// Reduces the ways a confirmation can end to one bool. The dialog's own future holds an optional,
// empty when it closes without a button's answer, so a separate promise carries the plain value to
// the caller. Only the OK button gives true.
toolkit::Future<bool> DialogUtils::showConfirm(Gtk::Widget& context, const std::string& message,
                                               const std::string& title) {
  auto catalog = catalogOf(context);
  auto scale = toolkit::Scale::of(context);
  toolkit::Promise<bool> answer;
  auto result = answer.future();
  toolkit::Future<std::optional<bool>> closed;
  try {
    closed = toolkit::showDialog<bool>(
        context,
        [=](toolkit::DialogHandle<bool> handle) -> Gtk::Widget* {
          auto* view = Gtk::make_managed<MessageDialogView>(scale, OutlineIcon::Shape::questionCircle, kOrange,
                                                            title, message);
          provideCatalog(*view, catalog);
          auto& cancel = view->addButton(catalog->cancel(), "dialog-cancel", false);
          cancel.signal_clicked().connect([handle] { handle.close(false); });
          auto& ok = view->addButton(catalog->ok(), "dialog-ok", true);
          ok.signal_clicked().connect([handle] { handle.close(true); });
          // Names the button that stands for cancelling, while the default focus goes to OK, so
          // Enter confirms.
          toolkit::setCancelControl(cancel);
          toolkit::setDefaultFocus(ok);
          return view;
        },
        toolkit::DialogOptions{.barrierDismissible = true});
  } catch (const std::logic_error&) {
    LogService::instance().error(LogCategory::system, "Cannot show confirmation \"" + title + "\": " + message,
                                 std::current_exception());
    // A question that could not be shown counts as declined, so the action it guards does not go
    // ahead.
    answer.setValue(false);
    return result;
  }
  closed.then([answer](toolkit::Future<std::optional<bool>> done) mutable {
    std::optional<bool> value;
    // get() rethrows if the dialog ended with an error; value then stays empty and the answer is
    // false, so the promise is settled on this path too.
    try {
      value = done.get();
    } catch (...) {
    }
    answer.setValue(value.value_or(false));
  });
  return result;
}

}  // namespace orvik
