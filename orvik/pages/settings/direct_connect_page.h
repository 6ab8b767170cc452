#pragma once
// The direct connection screen: address, user name and password, Cancel and
// Connect, over the background with the footer below. It draws a
// DirectConnectState; the login screen's thin-client row pushes it
// (DirectConnectPage::create()).

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/stack.h>
#include <toolkit/scale.h>

#include <memory>

#include "orvik/pages/settings/direct_connect_state.h"
#include "orvik/pages/settings/settings_widgets.h"

namespace orvik {

class BusyCircle;

class DirectConnectPage : public BackdropPage, public SettingsScreenHost, public CarriedPage {
 public:
  explicit DirectConnectPage(std::shared_ptr<DirectConnectState> state);
  ~DirectConnectPage() override;
  static DirectConnectPage* create();

  DirectConnectState& state() { return *_state; }

  bool isShown() const override { return alive(); }
  toolkit::Future<void> notify(SettingsNotice notice, const std::string& detail) override;
  void redraw() override;
  std::function<Gtk::Widget*()> rebuilder() const override;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  void build();
  void cancel();
  void updateEye();

  std::shared_ptr<DirectConnectState> _state;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  bool _drawing = false;
  Gtk::Entry* _address = nullptr;
  Gtk::Entry* _username = nullptr;
  Gtk::Entry* _password = nullptr;
  Gtk::Button* _cancel = nullptr;
  Gtk::Button* _connect = nullptr;
  Gtk::Stack* _connectFace = nullptr;
  BusyCircle* _busy = nullptr;
  int _eyeSize = 0;
  bool _eyeCrossed = false;
};

}  // namespace orvik
