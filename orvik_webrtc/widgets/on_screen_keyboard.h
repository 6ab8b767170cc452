#pragma once
// The soft keyboard: present once fully ready, shown while
// _virtualKeyboardVisible, docked at the bottom centre. It draws the
// keyboard's state (soft_keyboard_layout) and forwards taps to it; the keys
// go out through the stream provider as plain key events.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <toolkit/change_notifier.h>

#include <map>
#include <memory>
#include <optional>

#include "orvik_webrtc/widgets/early_pointer_release.h"
#include "orvik_webrtc/widgets/session_overlay.h"
#include "orvik_webrtc/widgets/soft_keyboard_layout.h"

namespace orvik_webrtc {

class OnScreenKeyboard : public SessionOverlay {
 public:
  OnScreenKeyboard(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions);
  ~OnScreenKeyboard() override;
  Gtk::Widget* build() override;
  void rebuild() override;

  MobileKeyboardState* keyboard() { return _keyboard.get(); }

 private:
  void _show();
  void _fit();
  void _buildKeyboardLayout();
  void _buildToolbar();
  Gtk::Widget* _buildKey(const SoftKey& key);
  void _highlight();
  void _sendKey(bool down, uint32_t keysym);
  void _keyPressedEarly(uint32_t keysym);
  void _keyPressed(uint32_t keysym);
  void _press(uint32_t keysym, bool byPointer);
  void _keyReleased(uint32_t keysym);
  void _pointerReleased();

  Gtk::EventBox* _panel = nullptr;
  Gtk::Box* _toolbar = nullptr;
  Gtk::Box* _keys = nullptr;
  std::map<SoftKeyKind, std::vector<Gtk::Button*>> _modifierButtons;
  std::map<KeyboardMode, Gtk::Button*> _modeButtons;
  std::unique_ptr<MobileKeyboardState> _keyboard;
  Glib::RefPtr<Gtk::CssProvider> _css;
  // The key the pointer holds down; the keys whose press went out before
  // GTK's handling of it and whose release as soon as the X server's was
  // read (GTK's own signals come later).
  std::optional<uint32_t> _pointerHeld, _pressedEarly, _releasedEarly;
  std::unique_ptr<EarlyPointerRelease> _earlyRelease;
  toolkit::Subscription _visibleWatch;
  sigc::connection _fitConnection;
  // Pending combination releases outlive the keyboard, not the screen.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace orvik_webrtc
