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
#include "orvik_webrtc/widgets/soft_key_cap.h"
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
  struct Key {
    SoftKeyCap* cap;
    SoftKey key;
  };

  void _show();
  void _fit();
  void _buildKeyboardLayout();
  void _buildToolbar();
  Gtk::Widget* _buildKey(const SoftKey& key);
  void _highlight();
  void _sendKey(bool down, uint32_t keysym);
  void _pointerPressed(const Key& key, guint32 time, bool early);
  void _pointerReleasedByGtk(const Key& key, bool over);
  void _touch(const Key& key, const GdkEventTouch& touch);
  void _down(const Key& key, bool byPointer);
  void _activate(const SoftKey& key);
  // Releases what touches hold: their keys are going.
  void _releaseTouches();
  void _pointerReleased();

  Gtk::EventBox* _panel = nullptr;
  Gtk::Box* _toolbar = nullptr;
  Gtk::Box* _keys = nullptr;
  // The keys' handlers hold them by their address.
  std::vector<std::unique_ptr<Key>> _caps;
  std::map<SoftKeyKind, std::vector<SoftKeyCap*>> _modifierCaps;
  // Drawn held down by the pointer; none once the keys are built anew.
  SoftKeyCap* _pressedCap = nullptr;
  std::map<KeyboardMode, Gtk::Button*> _modeButtons;
  std::unique_ptr<MobileKeyboardState> _keyboard;
  Glib::RefPtr<Gtk::CssProvider> _css;
  // The key the pointer holds down; its release goes out as soon as the X
  // server's is read, and GTK's own comes later.
  std::optional<uint32_t> _pointerHeld;
  // The time of a press that went out before GTK's handling of it: GTK's
  // own is not a second.
  std::optional<guint32> _pressedEarly;
  // The ordinary keys touches hold down.
  std::map<GdkEventSequence*, uint32_t> _touchHeld;
  std::unique_ptr<EarlyPointerRelease> _earlyRelease;
  toolkit::Subscription _visibleWatch;
  sigc::connection _fitConnection;
  // Pending combination releases outlive the keyboard, not the screen.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace orvik_webrtc
