/*
 * Lays out the direct connection form once and then keeps it in step with a DirectConnectState it
 * shares. Typing is written straight into the state's strings, Enter and the Connect button start
 * its attempt, and the state reaches back through its host slot to redraw() and notify(). redraw()
 * copies in the other direction, state to widgets, with _drawing raised meanwhile. Because the
 * state is held apart from the widgets, rebuilder() can put a new page around it with the typed
 * text intact. build() must run before attach(), as redraw() uses the entries and buttons without
 * null checks.
 */
#include "orvik/pages/settings/direct_connect_page.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/viewport.h>
#include <toolkit/focus.h>
#include <toolkit/router.h>
#include <toolkit/theme.h>

#include <cmath>

#include "orvik/components/app_footer.h"
#include "orvik/components/eye_icon.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {
namespace {

// Width before scaling; the box receives the page's scale along with it.
constexpr double kCardWidth = 291;
// Counted in characters, not bytes; GTK cuts a longer paste to fit.
constexpr int kMaxField = 10000;

// A screen with a cast signal in its lower left corner, in the accent blue.
class CastIcon : public Gtk::DrawingArea {
 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Side of the largest centred square; every coordinate below is a fraction of it. A 100 x 60
    // area gives s = 60, x0 = 20, y0 = 0.
    const double s = std::min(get_allocated_width(), get_allocated_height());
    const double x0 = (get_allocated_width() - s) / 2, y0 = (get_allocated_height() - s) / 2;
    auto c = toolkit::theme::rgba(toolkit::theme::kAccentColor);
    cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), 1);
    cr->set_line_width(s * 0.08);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    // The screen's frame, open at the lower left where the signal sits.
    cr->move_to(x0 + s * 0.12, y0 + s * 0.42);
    cr->line_to(x0 + s * 0.12, y0 + s * 0.18);
    cr->line_to(x0 + s * 0.88, y0 + s * 0.18);
    cr->line_to(x0 + s * 0.88, y0 + s * 0.78);
    cr->line_to(x0 + s * 0.58, y0 + s * 0.78);
    cr->stroke();
    const double ox = x0 + s * 0.12, oy = y0 + s * 0.80;
    // Cairo's angles run clockwise from the right, so -pi/2 to 0 is the upper right quarter. Each
    // arc is stroked by itself, or a line would join it to the next. With s = 60 the radii are 9.6
    // and 18.
    for (double r : {0.16, 0.30}) {
      cr->arc(ox, oy, s * r, -M_PI / 2, 0);
      cr->stroke();
    }
    cr->arc(ox, oy, s * 0.05, 0, 2 * M_PI);
    cr->fill();
    return true;
  }
};

}  // namespace

DirectConnectPage* DirectConnectPage::create() {
  return Gtk::make_managed<DirectConnectPage>(std::make_shared<DirectConnectState>());
}

// The style sheet is built from _scale, so _scale has to stay declared before _style.
DirectConnectPage::DirectConnectPage(std::shared_ptr<DirectConnectState> state)
    : _state(std::move(state)),
      _scale(toolkit::Scale::of(*this)),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, settingsCss)) {
  set_name("direct-connect-page");
  build();
  _state->attach(this);
  // get_toplevel() returns the topmost ancestor even when that is no window, hence the second
  // test: texts are drawn again on entering a window, not on leaving one.
  signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    if (auto* top = get_toplevel(); top && top->get_is_toplevel()) redraw();
  });
}

// The state may outlive this page through a rebuilder, so it must not keep a pointer to it.
DirectConnectPage::~DirectConnectPage() { _state->detach(this); }

// Captures the state and not the page, so the function still works after this page is destroyed.
std::function<Gtk::Widget*()> DirectConnectPage::rebuilder() const {
  return [state = _state]() -> Gtk::Widget* { return Gtk::make_managed<DirectConnectPage>(state); };
}

void DirectConnectPage::build() {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_name("direct-scroller");
  scroller->get_style_context()->add_class("orvik-settings-scroll");
  // The width has to fit without scrolling; only the height may scroll.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_shadow_type(Gtk::SHADOW_NONE);
  scroller->set_vexpand(true);
  auto* card = Gtk::make_managed<FixedWidthBox>(_scale, kCardWidth);
  card->set_name("direct-card");
  card->get_style_context()->add_class("orvik-settings-card");
  card->get_style_context()->add_class("orvik-direct-card");
  card->set_halign(Gtk::ALIGN_CENTER);
  card->set_valign(Gtk::ALIGN_CENTER);
  card->set_vexpand(true);

  auto* icon = Gtk::make_managed<CastIcon>();
  icon->set_name("direct-icon");
  icon->get_style_context()->add_class("orvik-direct-icon");
  // Logical size times the card scale, rounded to whole pixels: a scale of 1.25 gives 75.
  const int iconSize = static_cast<int>(std::lround(60 * settingsCardScale(*_scale)));
  icon->set_size_request(iconSize, iconSize);
  icon->set_halign(Gtk::ALIGN_CENTER);
  card->pack_start(*icon, false, false);
  // Labels start empty. redraw() looks them up by these names, so a renamed label would stay
  // blank.
  auto makeLabel = [](const char* name, const char* cls) {
    auto* l = Gtk::make_managed<Gtk::Label>();
    l->set_name(name);
    l->get_style_context()->add_class(cls);
    l->set_justify(Gtk::JUSTIFY_CENTER);
    l->set_line_wrap(true);
    l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    return l;
  };
  card->pack_start(*makeLabel("direct-title", "orvik-direct-title"), false, false);
  card->pack_start(*makeLabel("direct-subtitle", "orvik-direct-subtitle"), false, false);

  // Ties one entry to one string of the state through a member pointer. The width of one character
  // lets the card, not the entry, set the width.
  auto field = [this](const char* name, std::string DirectConnectState::*member) {
    auto* e = Gtk::make_managed<Gtk::Entry>();
    e->set_name(name);
    e->set_width_chars(1);
    e->set_max_length(kMaxField);
    e->signal_changed().connect([this, e, member] {
      // set_text() in redraw() fires this signal too; only the user's edits may reach the state.
      if (!_drawing) (*_state).*member = e->get_text();
    });
    // Entries stay active during an attempt, so a second Enter gets here; the state itself turns
    // it away.
    e->signal_activate().connect([this] { _state->_handleDirectConnect().detach(); });
    return e;
  };
  _address = field("direct-address", &DirectConnectState::address);
  _address->set_input_purpose(Gtk::INPUT_PURPOSE_URL);
  _username = field("direct-username", &DirectConnectState::username);
  _password = field("direct-password", &DirectConnectState::password);
  // Only a hint to input methods; hiding the characters is done by set_visibility() in redraw().
  _password->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _password->signal_icon_release().connect([this](Gtk::EntryIconPosition pos, const GdkEventButton*) {
    if (pos == Gtk::ENTRY_ICON_SECONDARY) _state->toggleObscure();
  });
  for (auto* e : {_address, _username, _password}) card->pack_start(*e, false, false);
  toolkit::setDefaultFocus(*_address);

  auto* buttons = Gtk::make_managed<Gtk::Grid>();
  // Equal columns keep both buttons the same width whatever the language's labels.
  buttons->set_column_homogeneous(true);
  buttons->set_column_spacing(12);
  buttons->set_margin_top(6);
  _cancel = Gtk::make_managed<Gtk::Button>("");
  _cancel->set_name("direct-cancel");
  _cancel->get_style_context()->add_class("orvik-direct-button");
  _cancel->get_style_context()->add_class("orvik-direct-cancel");
  _cancel->signal_clicked().connect([this] { cancel(); });
  _connect = Gtk::make_managed<Gtk::Button>();
  _connect->set_name("direct-connect");
  _connect->get_style_context()->add_class("orvik-direct-button");
  _connect->get_style_context()->add_class("orvik-direct-connect");
  // Holds the label and the busy circle as two faces. A stack is sized for its largest child by
  // default, so the button does not jump when they swap.
  _connectFace = Gtk::make_managed<Gtk::Stack>();
  auto* connectLabel = Gtk::make_managed<Gtk::Label>();
  connectLabel->set_ellipsize(Pango::ELLIPSIZE_END);
  _connectFace->add(*connectLabel, "label");
  _busy = Gtk::make_managed<BusyCircle>(0xFFFFFFFF);
  _busy->set_name("direct-busy");
  const int busySize = static_cast<int>(std::lround(20 * settingsCardScale(*_scale)));
  _busy->set_size_request(busySize, busySize);
  _busy->set_halign(Gtk::ALIGN_CENTER);
  _busy->set_valign(Gtk::ALIGN_CENTER);
  _connectFace->add(*_busy, "busy");
  _connect->add(*_connectFace);
  _connect->signal_clicked().connect([this] { _state->_handleDirectConnect().detach(); });
  buttons->attach(*_cancel, 0, 0, 1, 1);
  buttons->attach(*_connect, 1, 0, 1, 1);
  card->pack_start(*buttons, false, false);

  auto* area = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  area->pack_start(*card, true, true);
  scroller->add(*area);
  // A plain box cannot scroll itself, so GTK has wrapped it in a viewport, which brings a frame of
  // its own.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  pack_start(*scroller, true, true);
  pack_end(*Gtk::make_managed<AppFooter>(), false, false);
  // Must come before redraw(): a stack refuses to switch to a child that is not yet shown.
  show_all_children();
  redraw();
}

void DirectConnectPage::updateEye() {
  // Never below 12 pixels: a scale of 0.5 would give 9 and is raised, 1.5 gives 27.
  const int size = std::max(12, static_cast<int>(std::lround(18 * settingsCardScale(*_scale))));
  const bool crossed = _state->obscurePassword();
  // Skips rendering the same picture again. _eyeSize starts at 0 and size is at least 12, so the
  // first call always goes on.
  if (size == _eyeSize && crossed == _eyeCrossed && _password->get_icon_pixbuf(Gtk::ENTRY_ICON_SECONDARY)) return;
  _eyeSize = size;
  _eyeCrossed = crossed;
  _password->set_icon_from_pixbuf(eyeIcon(crossed, size, 0xFF80868B), Gtk::ENTRY_ICON_SECONDARY);
  _password->set_icon_activatable(true, Gtk::ENTRY_ICON_SECONDARY);
}

// Can be called at any moment and repeatedly: it reads everything from the state and the catalog
// and keeps nothing between calls.
void DirectConnectPage::redraw() {
  _drawing = true;
  auto l = l10n();
  if (auto* t = dynamic_cast<Gtk::Label*>(find(*this, "direct-title"))) setLabelText(*t, l->directConnectVM());
  if (auto* t = dynamic_cast<Gtk::Label*>(find(*this, "direct-subtitle"))) setLabelText(*t, l->directConnectToVM());
  _address->set_placeholder_text(l->ipOrDomain());
  _username->set_placeholder_text(l->username());
  _password->set_placeholder_text(l->password());
  // Compared first because set_text() moves the cursor to the start, which would disturb typing on
  // each redraw.
  if (_address->get_text() != _state->address) _address->set_text(_state->address);
  if (_username->get_text() != _state->username) _username->set_text(_state->username);
  if (_password->get_text() != _state->password) _password->set_text(_state->password);
  _password->set_visibility(!_state->obscurePassword());
  _password->set_invisible_char(0x2022);
  updateEye();
  setButtonLabel(*_cancel, l->cancel());
  if (auto* cl = dynamic_cast<Gtk::Label*>(_connectFace->get_child_by_name("label"))) setLabelText(*cl, l->connect());
  const bool busy = _state->isConnecting();
  _connectFace->set_visible_child(busy ? "busy" : "label");
  // Cancel stays usable while connecting: it abandons the attempt.
  _connect->set_sensitive(!busy);
  _drawing = false;
}

toolkit::Future<void> DirectConnectPage::notify(SettingsNotice notice, const std::string& detail) {
  return showSettingsNotice(*this, *l10n(), notice, detail);
}

// Shared by the Cancel button and Escape. The first use during an attempt only ends it and the
// page stays; when idle, the page is popped.
void DirectConnectPage::cancel() {
  if (_state->cancel()) return;
  if (auto* nav = toolkit::Navigator::of(*this)) nav->pop();
}

bool DirectConnectPage::on_key_press_event(GdkEventKey* event) {
  // Taken before the base class and reported as handled, so Escape goes no further.
  if (event->keyval == GDK_KEY_Escape) {
    cancel();
    return true;
  }
  return BackdropPage::on_key_press_event(event);
}

}  // namespace orvik
