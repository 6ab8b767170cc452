/*
 * Builds the widgets of the card once and then keeps them in step with a shared
 * AdvancedSettingsState. An edit travels from a widget's signal into the state's setters; the
 * state then asks its host to redraw, and redraw() refills texts, choices and switches from it.
 * While redraw() runs, _drawing is true and the handlers ignore the signals it causes, so a drawn
 * value is not taken for an edit. Widget names made from the setting keys link build() and
 * redraw(), which finds labels and buttons by name. The state can outlive a page: rebuilder()
 * hands it to the next one.
 */
#include "orvik/pages/settings/advanced_settings_page.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/grid.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/viewport.h>
#include <toolkit/client_view.h>
#include <toolkit/focus.h>
#include <toolkit/router.h>
#include <window_manager/window_manager.h>

#include <stdexcept>

#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {
namespace {

using L = orvik_i18n::AppLocalizations;

// A key with no branch here comes back as its own label. redraw() asks for every key of the state,
// including "remotemgr", which has no row on the card; the label lookup then finds nothing and the
// text is dropped.
std::string labelFor(const L& l, const std::string& key) {
  if (key == "connecttype") return l.connectType();
  if (key == "serial") return l.serialPort();
  if (key == "debug") return l.debugMode();
  if (key == "menubar") return l.showMenuBar();
  if (key == "fullscreen") return l.fullscreenMode();
  if (key == "autologin") return l.autoLogin();
  if (key == "macmode") return l.macMode();
  if (key == "usbautoconnect") return l.usbAutoRedirect();
  if (key == "bitrate") return l.bitrate();
  if (key == "fps") return l.frameRate();
  if (key == "moonlight_game") return l.gameOptimization();
  if (key == "moonlight_encoder") return l.encoder();
  if (key == "moonlight_decoder" || key == "sdl_decoder") return l.decoder();
  if (key == "moonlight_444") return l.color444();
  if (key == "orvik_external_mode") return l.externalMode();
  if (key == "orvik_use_relay") return l.useRelay();
  if (key == "thin_mode") return l.thinClientMode();
  if (key == "sdl_renderer") return l.renderer();
  if (key == "hidesetting") return l.hideSetting();
  return key;
}

// Empty for keys without a subtitle. redraw() asks for these too, but their rows were built
// without a subtitle label, so nothing is set.
std::string subtitleFor(const L& l, const std::string& key) {
  if (key == "orvik_external_mode") return l.externalModeDescription();
  if (key == "orvik_use_relay") return l.useRelayDescription();
  if (key == "thin_mode") return l.thinClientModeDescription();
  if (key == "hidesetting") return l.hideSettingDescription();
  return {};
}

// The one place that turns a key into a widget name, used by both the row builders and redraw():
// "moonlight_444" gives "advanced-moonlight-444", and its label "advanced-moonlight-444-label". If
// the two sides named differently, the texts would stay empty.
std::string widgetName(const std::string& key) {
  std::string n = "advanced-" + key;
  for (auto& c : n)
    if (c == '_') c = '-';
  return n;
}

}  // namespace

// Starts with a fresh state, which reads the configuration in its constructor. The page is a
// managed widget, so the container it is added to owns it.
AdvancedSettingsPage* AdvancedSettingsPage::create() {
  return Gtk::make_managed<AdvancedSettingsPage>(std::make_shared<AdvancedSettingsState>());
}

// build() comes before attach(), so the state gets this page as its host only once the widgets
// that redraw() uses exist.
AdvancedSettingsPage::AdvancedSettingsPage(std::shared_ptr<AdvancedSettingsState> state)
    : _state(std::move(state)),
      _scale(toolkit::Scale::of(*this)),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, settingsCss)) {
  set_name("advanced-settings-page");
  build();
  _state->attach(this);
  // The signal also fires when the page is taken out of a window. get_toplevel() then returns the
  // topmost ancestor, or the page itself, rather than null, hence the second check.
  signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    if (auto* top = get_toplevel(); top && top->get_is_toplevel()) redraw();
  });
}

// Passes itself so that the state lets go of this page only; a newer page that has attached in the
// meantime stays the host.
AdvancedSettingsPage::~AdvancedSettingsPage() { _state->detach(this); }

// Captures the state and not the page, so the function still works after this page is destroyed,
// and the new page shows the edits not yet saved.
std::function<Gtk::Widget*()> AdvancedSettingsPage::rebuilder() const {
  return [state = _state]() -> Gtk::Widget* { return Gtk::make_managed<AdvancedSettingsPage>(state); };
}

// Returns the label without text; redraw() fills it by its name in the current language.
// WRAP_WORD_CHAR breaks inside a word when the word alone is wider than the line.
Gtk::Label* AdvancedSettingsPage::label(const std::string& name, const char* cssClass) {
  auto* l = Gtk::make_managed<Gtk::Label>();
  l->set_name(name);
  l->get_style_context()->add_class(cssClass);
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  return l;
}

Gtk::Widget* AdvancedSettingsPage::dropdownRow(const std::string& key) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  box->get_style_context()->add_class("orvik-settings-row");
  box->pack_start(*label(widgetName(key) + "-label", "orvik-settings-label"), false, false);
  auto* combo = Gtk::make_managed<Gtk::ComboBoxText>();
  combo->set_name(widgetName(key));
  // The entry's id is the value to store and its text is what the user reads. A choice with an
  // empty text shows its value: "software" of "sdl_decoder" reads "software" until redraw() puts
  // the catalog's text there.
  for (const auto& [value, text] : AdvancedSettingsState::choicesFor(key)) combo->append(value, text.empty() ? value : text);
  combo->signal_changed().connect([this, key, combo] {
    if (_drawing) return;
    // The id is empty when no entry is active, as for a stored value outside the choices; that
    // must not overwrite the held value.
    auto id = combo->get_active_id();
    if (!id.empty()) _state->setText(key, id);
  });
  box->pack_start(*combo, false, false);
  // Registers the combo for redraw(). The pointer does not own it; the widget tree does.
  _dropdowns[key] = combo;
  return box;
}

Gtk::Widget* AdvancedSettingsPage::switchRow(const std::string& key, bool withSubtitle) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->get_style_context()->add_class("orvik-settings-row");
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* title = label(widgetName(key) + "-label", "orvik-settings-label");
  title->set_margin_bottom(0);
  texts->pack_start(*title, false, false);
  if (withSubtitle) texts->pack_start(*label(widgetName(key) + "-subtitle", "orvik-settings-subtitle"), false, false);
  texts->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*texts, true, true);
  auto* sw = Gtk::make_managed<Gtk::Switch>();
  sw->set_name(widgetName(key));
  sw->set_valign(Gtk::ALIGN_CENTER);
  // The active property changes on a click and on set_active() alike, so the _drawing check is
  // what tells a user's toggle from one made by redraw().
  sw->property_active().signal_changed().connect([this, key, sw] {
    if (_drawing) return;
    // Turning fullscreen on also switches the window, which is a task; detach() lets it run
    // without anyone waiting. The other switches only change the held value.
    if (key == "fullscreen")
      _state->setFullscreen(sw->get_active()).detach();
    else
      _state->setFlag(key, sw->get_active());
  });
  row->pack_end(*sw, false, false);
  _switches[key] = sw;
  return row;
}

// Runs once, from the constructor. redraw() at its end uses _serial, _macCell and _relayRow
// without a null check, so these must be set before that call.
void AdvancedSettingsPage::build() {
  auto* card = Gtk::make_managed<FixedWidthBox>(_scale, 650, 0.85);
  card->set_name("advanced-card");
  card->get_style_context()->add_class("orvik-settings-card");
  card->set_halign(Gtk::ALIGN_CENTER);
  card->set_valign(Gtk::ALIGN_CENTER);
  card->pack_start(*makeCardHeader("advanced", "", [this] { close(); }), false, false);

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  body->set_name("advanced-body");
  // Lays two or three cells side by side in equal columns. In a width of 600, two cells get (600 -
  // 16) / 2 = 292 each, and three get (600 - 32) / 3, about 189.
  auto pair = [](Gtk::Widget* a, Gtk::Widget* b, Gtk::Widget* c = nullptr) {
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_column_homogeneous(true);
    grid->set_column_spacing(16);
    grid->attach(*a, 0, 0, 1, 1);
    grid->attach(*b, 1, 0, 1, 1);
    if (c) grid->attach(*c, 2, 0, 1, 1);
    return grid;
  };

  body->pack_start(*label("advanced-general", "orvik-settings-section"), false, false);
  body->pack_start(*dropdownRow("connecttype"), false, false);
  auto* serialBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  serialBox->get_style_context()->add_class("orvik-settings-row");
  serialBox->pack_start(*label("advanced-serial-label", "orvik-settings-label"), false, false);
  _serial = Gtk::make_managed<Gtk::Entry>();
  _serial->set_name("advanced-serial");
  // Replaces the entry's wider default request, so that it does not set the minimum width of the
  // card; the box still stretches it to the full row.
  _serial->set_width_chars(1);
  _serial->signal_changed().connect([this] {
    if (!_drawing) _state->setText("serial", _serial->get_text());
  });
  serialBox->pack_start(*_serial, false, false);
  body->pack_start(*serialBox, false, false);
  body->pack_start(*pair(dropdownRow("bitrate"), dropdownRow("fps")), false, false);
  body->pack_start(*pair(switchRow("debug", false), switchRow("menubar", false), switchRow("fullscreen", false)), false,
                   false);
  _macCell = switchRow("macmode", false);
  // redraw() may hide the macmode row. The holder stays visible in the grid, so the third column
  // remains and the two switches beside it keep their width.
  auto* macHolder = Gtk::make_managed<Gtk::Box>();
  macHolder->pack_start(*_macCell, true, true);
  body->pack_start(*pair(switchRow("autologin", false), switchRow("usbautoconnect", false), macHolder), false, false);

  body->pack_start(*label("advanced-moonlight", "orvik-settings-section"), false, false);
  body->pack_start(*pair(dropdownRow("moonlight_encoder"), dropdownRow("moonlight_decoder")), false, false);
  body->pack_start(*pair(switchRow("moonlight_game", false), switchRow("moonlight_444", false)), false, false);

  body->pack_start(*label("advanced-orvik", "orvik-settings-section"), false, false);
  body->pack_start(*switchRow("orvik_external_mode", true), false, false);
  _relayRow = switchRow("orvik_use_relay", true);
  body->pack_start(*_relayRow, false, false);
  body->pack_start(*switchRow("thin_mode", true), false, false);
  body->pack_start(*switchRow("hidesetting", true), false, false);
  auto* sdl = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  sdl->set_name("advanced-sdl");
  sdl->get_style_context()->add_class("orvik-settings-box");
  sdl->pack_start(*label("advanced-sdl-title", "orvik-settings-label"), false, false);
  sdl->pack_start(*pair(dropdownRow("sdl_decoder"), dropdownRow("sdl_renderer")), false, false);
  body->pack_start(*sdl, false, false);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_name("advanced-scroller");
  scroller->get_style_context()->add_class("orvik-settings-scroll");
  // With no sideways scrolling, the body has to fit the card's width; only its height may exceed
  // the space.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_shadow_type(Gtk::SHADOW_NONE);
  scroller->set_vexpand(true);
  // The keyboard goes to the controls, and the body scrolls to follow them.
  scroller->set_can_focus(false);
  scroller->add(*body);
  // A Gtk::Box cannot scroll by itself, so add() wraps it in a Viewport, which draws a shadow of
  // its own.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  body->set_focus_vadjustment(scroller->get_vadjustment());
  card->pack_start(*scroller, true, true);

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  actions->set_halign(Gtk::ALIGN_CENTER);
  actions->set_margin_top(14);
  // The button is created with an empty text so that it has a label child at once, which can then
  // be told to ellipsize. redraw() supplies the text, found by the name given here.
  auto action = [&](const char* name, bool primary, std::function<void()> fn) {
    auto* b = Gtk::make_managed<Gtk::Button>("");
    b->set_name(name);
    b->get_style_context()->add_class("orvik-outline-button");
    b->get_style_context()->add_class("orvik-action-button");
    if (primary) b->get_style_context()->add_class("orvik-action-primary");
    if (auto* l = dynamic_cast<Gtk::Label*>(b->get_child())) l->set_ellipsize(Pango::ELLIPSIZE_END);
    b->signal_clicked().connect(std::move(fn));
    actions->pack_start(*b, false, false);
    return b;
  };
  action("advanced-save", true, [this] { _state->saveSettings().detach(); });
  action("advanced-reset", false, [this] { _state->resetSettings(); });
  action("advanced-close-button", false, [this] { close(); });
  card->pack_start(*actions, false, false);


  auto* area = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  area->pack_start(*card, true, true);
  pack_start(*area, true, true);
  // Must come before redraw(): it shows every child, including the rows that redraw() hides.
  show_all_children();
  redraw();
}

// Brings each widget to the state's values and the current language. It can run any number of
// times, since it adds no widgets and reads what it shows from the state and the catalog.
void AdvancedSettingsPage::redraw() {
  _drawing = true;
  auto l = l10n();
  // Skips names that have no label, which lets the loop below ask for a subtitle for every key.
  auto text = [this](const std::string& name, const std::string& value) {
    if (auto* w = dynamic_cast<Gtk::Label*>(find(*this, name))) setLabelText(*w, value);
  };
  text("advanced-title", l->advancedSettings());
  text("advanced-general", l->generalSettings());
  text("advanced-moonlight", l->moonlightSettings());
  text("advanced-orvik", "ORVIK " + l->settings());
  text("advanced-sdl-title", l->sdlClientSettings());
  text("advanced-serial-label", l->serialPort());
  for (const auto& k : AdvancedSettingsState::keys()) {
    text(widgetName(k.key) + "-label", labelFor(*l, k.key));
    text(widgetName(k.key) + "-subtitle", subtitleFor(*l, k.key));
  }
  for (auto& [key, combo] : _dropdowns) {
    if (key == "sdl_decoder") {
      // Its "software" entry is the catalog's text: fill the list again in
      // this language, keeping the held value.
      combo->remove_all();
      for (const auto& [value, label] : AdvancedSettingsState::choicesFor(key))
        combo->append(value, value == "software" ? l->softwareDecoder() : label);
    }
    // Selected after the refill above, because remove_all() drops the selection as well. The
    // reference stays good while the combo changes, as the handler returns early and does not
    // write to the state.
    const std::string& held = _state->text(key);
    // A stored value that is none of the choices shows no choice.
    if (!combo->set_active_id(held)) combo->set_active(-1);
  }
  for (auto& [key, sw] : _switches)
    if (sw->get_active() != _state->flag(key)) sw->set_active(_state->flag(key));
  // After a keystroke the state already holds the entry's text, so the entry is left alone.
  // Setting it each time would throw the cursor to the end while the user types in the middle.
  if (_serial->get_text() != _state->text("serial")) {
    _serial->set_text(_state->text("serial"));
    _serial->set_position(-1);
  }
  _serial->set_placeholder_text(l->none());
  _macCell->set_visible(_state->macModeShown());
  _relayRow->set_visible(_state->relayShown());
  for (auto [name, value] : {std::pair{"advanced-save", l->save()}, std::pair{"advanced-reset", l->reset()},
                             std::pair{"advanced-close-button", l->close()}})
    if (auto* b = dynamic_cast<Gtk::Button*>(find(*this, name))) setButtonLabel(*b, value);
  _drawing = false;
}

toolkit::Future<void> AdvancedSettingsPage::notify(SettingsNotice notice, const std::string& detail) {
  return showSettingsNotice(*this, *l10n(), notice, detail);
}

// Tries the window manager service of the view first and returns its future. Without it, the GTK
// window is asked directly, and the ready future means only that the request was made. With no
// window the error travels in the future, and the state's co_await throws and logs it.
toolkit::Future<void> AdvancedSettingsPage::enterFullScreen() {
  if (auto* view = toolkit::ClientView::of(*this))
    if (auto wm = view->registry().service<window_manager::WindowManager>()) return wm->setFullScreen(true);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    window->fullscreen();
    return toolkit::Future<void>::ofValue();
  }
  return toolkit::Future<void>::ofError(std::make_exception_ptr(std::runtime_error("the card is in no window")));
}

// Writes nothing to the configuration: edits not saved live only in the state. Without a navigator
// it does nothing.
void AdvancedSettingsPage::close() {
  if (auto* nav = toolkit::Navigator::of(*this)) nav->pop();
}

// Returning true ends the handling of Escape here. Other keys must reach the base class, or the
// usual key handling of the page would stop.
bool AdvancedSettingsPage::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) {
    close();
    return true;
  }
  return BackdropPage::on_key_press_event(event);
}

}  // namespace orvik
