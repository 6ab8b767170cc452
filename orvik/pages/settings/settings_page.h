#pragma once
// The settings card: server address, certificate switch, language, and the
// Test, Save, Advanced, Privacy and Licenses buttons. It draws a
// SettingsState and forwards the user's actions to it; the login screen
// pushes it (SettingsPage::create()).

#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>
#include <gtkmm/switch.h>
#include <toolkit/scale.h>

#include <memory>

#include "orvik/pages/settings/settings_state.h"
#include "orvik/pages/settings/settings_widgets.h"

namespace orvik {

class SettingsPage : public BackdropPage, public SettingsCardHost, public CarriedPage {
 public:
  explicit SettingsPage(std::shared_ptr<SettingsState> state);
  ~SettingsPage() override;
  static SettingsPage* create();

  SettingsState& state() { return *_state; }

  // SettingsCardHost
  bool isShown() const override { return alive(); }
  toolkit::Future<void> notify(SettingsNotice notice, const std::string& detail) override;
  void redraw() override;
  void setWindowTitle(const std::string& title) override;
  // CarriedPage
  std::function<Gtk::Widget*()> rebuilder() const override;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  void build();
  void close();
  Gtk::Button* settingButton(const char* name, const std::string& text);

  std::shared_ptr<SettingsState> _state;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  bool _drawing = false;

  Gtk::Entry* _address = nullptr;
  Gtk::Switch* _ignoreSsl = nullptr;
  Gtk::ComboBoxText* _language = nullptr;
  Gtk::Button* _test = nullptr;
  Gtk::Stack* _testFace = nullptr;
  Gtk::Spinner* _testSpinner = nullptr;
};

}  // namespace orvik
