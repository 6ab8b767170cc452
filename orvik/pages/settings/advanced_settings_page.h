#pragma once
// The advanced settings card: connection kind, window, stream, Moonlight and
// the product's own stream options, saved one key at a time, read again by
// Reset. It draws an AdvancedSettingsState; the settings card pushes it.

#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/switch.h>
#include <toolkit/scale.h>

#include <map>
#include <memory>

#include "orvik/pages/settings/advanced_settings_state.h"
#include "orvik/pages/settings/settings_widgets.h"

namespace orvik {

class AdvancedSettingsPage : public BackdropPage, public AdvancedSettingsHost, public CarriedPage {
 public:
  explicit AdvancedSettingsPage(std::shared_ptr<AdvancedSettingsState> state);
  ~AdvancedSettingsPage() override;
  static AdvancedSettingsPage* create();

  AdvancedSettingsState& state() { return *_state; }

  bool isShown() const override { return alive(); }
  toolkit::Future<void> notify(SettingsNotice notice, const std::string& detail) override;
  void redraw() override;
  toolkit::Future<void> enterFullScreen() override;
  std::function<Gtk::Widget*()> rebuilder() const override;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  void build();
  void close();
  Gtk::Widget* dropdownRow(const std::string& key);
  Gtk::Widget* switchRow(const std::string& key, bool withSubtitle);
  Gtk::Label* label(const std::string& name, const char* cssClass);

  std::shared_ptr<AdvancedSettingsState> _state;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  bool _drawing = false;
  std::map<std::string, Gtk::ComboBoxText*> _dropdowns;
  std::map<std::string, Gtk::Switch*> _switches;
  Gtk::Entry* _serial = nullptr;
  Gtk::Widget* _macCell = nullptr;
  Gtk::Widget* _relayRow = nullptr;
};

}  // namespace orvik
