/*
 * Builds the settings card from GTK widgets and keeps it in step with a SettingsState that can
 * outlive it. Input goes from a widget's signal to a setter or coroutine of the state; changes
 * come back through redraw(), which copies the state's values and the catalog's texts into the
 * widgets. _drawing is true while redraw() runs, so signals set off by its own writes are not
 * taken for input. The page registers as the state's host once its widgets exist and withdraws in
 * its destructor.
 */
#include "orvik/pages/settings/settings_page.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/viewport.h>
#include <gtkmm/window.h>
#include <toolkit/client_view.h>
#include <toolkit/focus.h>
#include <toolkit/router.h>
#include <window_manager/window_manager.h>

#include "orvik/pages/privacy_policy_page.h"
#include "orvik/pages/settings/advanced_settings_page.h"
#include "orvik/pages/settings/open_source_licenses_page.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

SettingsPage* SettingsPage::create() { return Gtk::make_managed<SettingsPage>(std::make_shared<SettingsState>()); }

// _style is built from _scale, so _scale has to stay declared before it in the class. build() runs
// before attach(), so a redraw asked for by the state finds the widget pointers set.
SettingsPage::SettingsPage(std::shared_ptr<SettingsState> state)
    : _state(std::move(state)),
      _scale(toolkit::Scale::of(*this)),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, settingsCss)) {
  set_name("settings-page");
  build();
  _state->attach(this);
  // Texts come from the catalog above the page, found once it is in its window.
  signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    // The signal also comes when the page is taken out of a window; get_toplevel() then gives the
    // topmost ancestor, which need not be a window, hence the second test.
    if (auto* top = get_toplevel(); top && top->get_is_toplevel()) redraw();
  });
}

// Passes itself, so that a newer page already attached to the same state stays its host.
SettingsPage::~SettingsPage() { _state->detach(this); }

// The closure holds the state and not the page, so it can run after this page is destroyed. An
// unsaved address and a running test carry over to the new page.
std::function<Gtk::Widget*()> SettingsPage::rebuilder() const {
  return [state = _state]() -> Gtk::Widget* { return Gtk::make_managed<SettingsPage>(state); };
}

Gtk::Button* SettingsPage::settingButton(const char* name, const std::string& text) {
  auto* b = Gtk::make_managed<Gtk::Button>(text);
  b->set_name(name);
  b->get_style_context()->add_class("orvik-outline-button");
  b->get_style_context()->add_class("orvik-setting-button");
  // A natural width of about one character leaves the button's width to the style sheet's
  // min-width; a long translation ends in an ellipsis instead of pushing its neighbours aside.
  if (auto* l = dynamic_cast<Gtk::Label*>(b->get_child())) {
    l->set_ellipsize(Pango::ELLIPSIZE_END);
    l->set_max_width_chars(1);
  }
  return b;
}

void SettingsPage::build() {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_name("settings-scroller");
  scroller->get_style_context()->add_class("orvik-settings-scroll");
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_shadow_type(Gtk::SHADOW_NONE);
  scroller->set_vexpand(true);
  auto* card = Gtk::make_managed<FixedWidthBox>(_scale, 380);
  card->set_name("settings-card");
  card->get_style_context()->add_class("orvik-settings-card");
  card->set_halign(Gtk::ALIGN_CENTER);
  card->set_valign(Gtk::ALIGN_CENTER);
  card->set_vexpand(true);

  card->pack_start(*makeCardHeader("settings", "", [this] { close(); }), false, false);

  // The labels start empty: redraw() finds them by these names and fills in the texts, so a name
  // changed here must change there too.
  auto label = [](const char* name) {
    auto* l = Gtk::make_managed<Gtk::Label>();
    l->set_name(name);
    l->get_style_context()->add_class("orvik-settings-label");
    l->set_xalign(0);
    l->set_line_wrap(true);
    return l;
  };
  card->pack_start(*label("settings-address-label"), false, false);
  _address = Gtk::make_managed<Gtk::Entry>();
  _address->set_name("settings-address");
  _address->get_style_context()->add_class("orvik-settings-row");
  _address->set_width_chars(1);
  // The entry counts characters and stops at 8192, while acceptableServerAddress() allows 2048
  // bytes after trimming. A pasted text of 3000 characters thus stays whole and is refused by that
  // check, not silently cut to a different address.
  _address->set_max_length(SettingsState::kMaxAddressLength * 4);
  _address->set_input_purpose(Gtk::INPUT_PURPOSE_URL);
  _address->signal_changed().connect([this] {
    if (!_drawing) _state->setAddress(_address->get_text());
  });
  toolkit::setDefaultFocus(*_address);
  card->pack_start(*_address, false, false);

  auto* sslRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  sslRow->get_style_context()->add_class("orvik-settings-row");
  auto* sslLabel = label("settings-ignore-ssl-label");
  sslLabel->set_valign(Gtk::ALIGN_CENTER);
  sslRow->pack_start(*sslLabel, true, true);
  _ignoreSsl = Gtk::make_managed<Gtk::Switch>();
  _ignoreSsl->set_name("settings-ignore-ssl");
  _ignoreSsl->set_valign(Gtk::ALIGN_CENTER);
  _ignoreSsl->property_active().signal_changed().connect([this] {
    if (!_drawing) _state->setIgnoreSsl(_ignoreSsl->get_active());
  });
  sslRow->pack_end(*_ignoreSsl, false, false);
  card->pack_start(*sslRow, false, false);

  card->pack_start(*label("settings-language-label"), false, false);
  _language = Gtk::make_managed<Gtk::ComboBoxText>();
  _language->set_name("settings-language");
  _language->get_style_context()->add_class("orvik-settings-row");
  for (const auto& l : SettingsState::languages()) _language->append(l.value, l.label);
  _language->signal_changed().connect([this] {
    if (_drawing) return;
    auto id = _language->get_active_id();
    if (id.empty() || id == _state->language()) return;
    _state->saveLanguage(id).detach();
  });
  card->pack_start(*_language, false, false);

  // Five buttons at 90 wide: a line of three and a line of two.
  auto* row1 = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* row2 = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row1->set_margin_top(8);
  row2->set_margin_top(8);
  _test = settingButton("settings-test", "");
  // The Test button shows a stack of its label and a spinner in place of the plain label. A stack
  // by default asks for the size of its largest child, so the button keeps its size when a test
  // starts.
  _testFace = Gtk::make_managed<Gtk::Stack>();
  auto* testLabel = dynamic_cast<Gtk::Label*>(_test->get_child());
  _test->remove();
  _testFace->add(*testLabel, "label");
  _testSpinner = Gtk::make_managed<Gtk::Spinner>();
  _testSpinner->set_name("settings-test-busy");
  _testFace->add(*_testSpinner, "busy");
  _test->add(*_testFace);
  _test->signal_clicked().connect([this] {
    if (!_state->testing()) _state->testServer().detach();
  });
  auto* save = settingButton("settings-save", "");
  save->signal_clicked().connect([this] { _state->saveSettings().detach(); });
  auto* advanced = settingButton("settings-advanced", "");
  advanced->signal_clicked().connect([this] {
    if (auto* nav = toolkit::Navigator::of(*this)) nav->push(AdvancedSettingsPage::create());
  });
  auto* privacy = settingButton("settings-privacy", "");
  privacy->signal_clicked().connect([this] { PrivacyPolicyPage::showForReading(*this).then([](auto) {}); });
  auto* licenses = settingButton("settings-licenses", "");
  licenses->signal_clicked().connect([this] { OpenSourceLicensesPage::show(*this).then([](auto) {}); });
  row1->pack_start(*_test, false, false);
  row1->pack_start(*save, false, false);
  row1->pack_start(*advanced, false, false);
  row2->pack_start(*privacy, false, false);
  row2->pack_start(*licenses, false, false);
  card->pack_start(*row1, false, false);
  card->pack_start(*row2, false, false);

  auto* area = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  area->pack_start(*card, true, true);
  scroller->add(*area);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  pack_start(*scroller, true, true);
  // Comes before redraw(): a stack switches only to a child that is visible, and a page rebuilt
  // during a test has to open on the spinner.
  show_all_children();
  redraw();
}

// Can be repeated freely, since values are compared before they are written. An early return added
// here would have to clear _drawing, or later typing would be ignored.
void SettingsPage::redraw() {
  _drawing = true;
  auto l = l10n();
  if (auto* t = dynamic_cast<Gtk::Label*>(find(*this, "settings-title"))) setLabelText(*t, l->serverSettings());
  if (auto* t = dynamic_cast<Gtk::Label*>(find(*this, "settings-address-label"))) setLabelText(*t, l->serverAddress());
  if (auto* t = dynamic_cast<Gtk::Label*>(find(*this, "settings-ignore-ssl-label")))
    setLabelText(*t, l->ignoreSSLCertificate());
  if (auto* t = dynamic_cast<Gtk::Label*>(find(*this, "settings-language-label"))) setLabelText(*t, l->languageSettings());
  _address->set_placeholder_text(l->pleaseInputServerAddress());
  // Setting the text moves the cursor. While the user types, the state already holds the same
  // text, so a redraw for another reason leaves the cursor alone.
  if (_address->get_text() != _state->address()) _address->set_text(_state->address());
  if (_ignoreSsl->get_active() != _state->ignoreSsl()) _ignoreSsl->set_active(_state->ignoreSsl());
  if (_language->get_active_id() != _state->language()) _language->set_active_id(_state->language());
  if (auto* tl = dynamic_cast<Gtk::Label*>(_testFace->get_child_by_name("label"))) setLabelText(*tl, l->testServer());
  const bool testing = _state->testing();
  _testFace->set_visible_child(testing ? "busy" : "label");
  if (testing)
    _testSpinner->start();
  else
    _testSpinner->stop();
  for (auto [name, text] : {std::pair{"settings-save", l->saveConfig()}, std::pair{"settings-advanced", l->advancedSettings()},
                            std::pair{"settings-privacy", l->privacyPolicy()},
                            std::pair{"settings-licenses", l->openSourceLicenses()}})
    if (auto* b = dynamic_cast<Gtk::Button*>(find(*this, name))) setButtonLabel(*b, text);
  _drawing = false;
}

toolkit::Future<void> SettingsPage::notify(SettingsNotice notice, const std::string& detail) {
  return showSettingsNotice(*this, *l10n(), notice, detail);
}

// Tries the view's window manager first and returns once that worked. With no view, no such
// service or an exception, which is logged, the title goes to the GTK window around the page.
void SettingsPage::setWindowTitle(const std::string& title) {
  if (auto* view = toolkit::ClientView::of(*this)) {
    if (auto wm = view->registry().service<window_manager::WindowManager>()) {
      try {
        wm->setTitle(title);
        return;
      } catch (...) {
        LogService::instance().error(LogCategory::system, "Failed to set window title", std::current_exception());
      }
    }
  }
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) window->set_title(title);
}

void SettingsPage::close() {
  if (auto* nav = toolkit::Navigator::of(*this)) nav->pop();
}

bool SettingsPage::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) {
    close();
    return true;
  }
  return BackdropPage::on_key_press_event(event);
}

}  // namespace orvik
