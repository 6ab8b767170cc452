#pragma once
// The secure keyboard: while _showSecureKeyboard and SPICE USB is ready, a
// floating panel that types scancodes on the SPICE inputs channel. It draws
// the keyboard's state (secure_keyboard_layout) and forwards taps; it starts
// afresh each time it appears, and lets held Ctrl and Alt go when it goes.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>

#include <map>
#include <memory>

#include "orvik_webrtc/widgets/secure_keyboard_layout.h"
#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class SecureKeyboard : public SessionOverlay {
 public:
  SecureKeyboard(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions);
  // Tests give their own inputs; by default the process's SPICE client.
  SecureKeyboard(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions,
                 std::shared_ptr<ScancodeInput> input);
  ~SecureKeyboard() override;
  Gtk::Widget* build() override;
  void rebuild() override;

  SecureKeyboardState* keyboard() { return _keyboard.get(); }

 private:
  void _open();
  void _close();
  void _place();
  void _buildKeyboardLayout();
  void _refresh();
  Gtk::Widget* _buildKeyButton(const SecureKey& key);

  std::shared_ptr<ScancodeInput> _input;
  Gtk::EventBox* _panel = nullptr;
  Gtk::Box* _keys = nullptr;
  std::map<SecureKeyboardMode, Gtk::Button*> _modeButtons;
  std::vector<std::pair<Gtk::Button*, SecureKey>> _buttons;
  std::unique_ptr<SecureKeyboardState> _keyboard;
  Glib::RefPtr<Gtk::CssProvider> _css;
  bool _dragging = false;
  double _pressX = 0, _pressY = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace orvik_webrtc
