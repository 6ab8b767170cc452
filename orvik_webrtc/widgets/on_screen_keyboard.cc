/*
 * Draws a docked key panel over the remote picture and turns pointer, touch and focus activation
 * of its keys into calls on a MobileKeyboardState, whose key events come back through _sendKey and
 * go to the stream provider. build() makes an empty hidden panel; rebuild() creates or drops the
 * keyboard state as _isFullyReady changes and fills in the toolbar and keys. One pointer press or
 * release can arrive twice, early from GDK or the X server and later from GTK, and _pressedEarly
 * and _pointerHeld see to it that it counts once. _highlight() copies the state's mode and
 * modifiers onto the widgets.
 */
#include "orvik_webrtc/widgets/on_screen_keyboard.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <utility>

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/widgets/cached_drawing.h"
#include "orvik_webrtc/widgets/early_pointer_press.h"
#include "orvik_webrtc/widgets/keyboard_toolbar.h"
#include "orvik_webrtc/widgets/window_back_buffer.h"

namespace orvik_webrtc {

namespace {

// The provider is added for the whole screen, so every selector starts with the panel's class. The
// toolbar's transparent rule is as specific as the general orvik-active rule and comes later, so
// it wins; the active colour is therefore stated again for the toolbar with one more class.
constexpr const char* kCss = R"(
.orvik-soft-keyboard { background-color: #2b2b2f; border-radius: 16px 16px 0 0;
  box-shadow: 0 -4px 12px rgba(0,0,0,0.45); }
.orvik-soft-keyboard button { background-image: none; background-color: #46464c; border-color: #46464c;
  color: #ffffff; border-radius: 6px; padding: 0; font-size: 14px; transition: none;
  box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }
.orvik-soft-keyboard button:hover { background-color: #56565e; }
.orvik-soft-keyboard button:active { background-color: #6a6a74; }
.orvik-soft-keyboard button:focus { border-color: #90caf9; }
.orvik-soft-keyboard button.orvik-active { background-color: #1e88e5; border-color: #1e88e5; font-weight: bold; }
.orvik-soft-keyboard .orvik-soft-toolbar button { background-color: transparent; border-color: transparent; }
.orvik-soft-keyboard .orvik-soft-toolbar button.orvik-active { background-color: #1e88e5; }
.orvik-soft-keyboard label.orvik-soft-heading { color: #ffffff; font-size: 14px; font-weight: bold; }
)";

// Names are not unique: every shift key is osk-shift, and two ordinary keys with one keysym share
// a name. Keysym 0x61 gives osk-key-61.
std::string keyName(const SoftKey& k) {
  switch (k.kind) {
    case SoftKeyKind::shift: return "osk-shift";
    case SoftKeyKind::ctrl: return "osk-ctrl";
    case SoftKeyKind::alt: return "osk-alt";
    case SoftKeyKind::win: return "osk-win";
    default: break;
  }
  // Eight characters of prefix, at most eight hex digits of a 32-bit value and the terminator need
  // 17 bytes.
  char buf[32];
  std::snprintf(buf, sizeof buf, "osk-key-%x", k.keysym);
  return buf;
}

// The keys keep the order of a real keyboard in a right-to-left layout too.
void keepKeyOrder(Gtk::Widget& w) {
  // GTK does not pass a widget's direction on to its children, so each one is set in turn.
  // Children added after this call are not covered.
  w.set_direction(Gtk::TEXT_DIR_LTR);
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) keepKeyOrder(*child);
}

}  // namespace

OnScreenKeyboard::OnScreenKeyboard(ReruvozovidRemotePageContentState& state,
                                   Glib::RefPtr<Gio::SimpleActionGroup> actions)
    : SessionOverlay(state, std::move(actions)) {}

// _alive goes false first: timeouts and idle calls still queued then do nothing, and _sendKey()
// drops whatever discard() sends below without touching _state.
OnScreenKeyboard::~OnScreenKeyboard() {
  *_alive = false;
  _visibleWatch.cancel();
  _fitConnection.disconnect();
  if (_keyboard) _keyboard->discard();
  // Otherwise the screen would keep the style after the panel is gone. _css is null if build()
  // never ran.
  if (_css) Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), _css);
}

// The one way out for key events. Without a stream provider they are dropped, not queued.
void OnScreenKeyboard::_sendKey(bool down, uint32_t keysym) {
  if (*_alive && _state._streamProvider) _state._streamProvider->sendKeyboardEvent(down, static_cast<int>(keysym));
}

Gtk::Widget* OnScreenKeyboard::build() {
  _css = Gtk::CssProvider::create();
  _css->load_from_data(kCss);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), _css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  _panel = Gtk::make_managed<Gtk::EventBox>();
  // Over the picture: not redrawn key by key with every video frame, and
  // below its rounded top corners (their radius in kCss) not at all.
  drawFromCache(*_panel);
  paintsOpaque(*_panel, {.top = 16});
  _panel->set_name("soft-keyboard");
  _panel->set_halign(Gtk::ALIGN_CENTER);
  _panel->set_valign(Gtk::ALIGN_END);
  _panel->get_style_context()->add_class("orvik-soft-keyboard");
  // Taps on the panel's gaps stay on the panel.
  _panel->signal_button_press_event().connect([](GdkEventButton*) { return true; });
  // The release is swallowed as well, or the parent would get one whose press it never saw.
  _panel->signal_button_release_event().connect([](GdkEventButton*) { return true; });
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->set_border_width(6);
  _toolbar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  _toolbar->set_size_request(-1, 44);
  _toolbar->get_style_context()->add_class("orvik-soft-toolbar");
  _keys = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _keys->set_homogeneous(true);
  column->pack_start(*_toolbar, Gtk::PACK_SHRINK);
  column->pack_start(*_keys, Gtk::PACK_EXPAND_WIDGET);
  _panel->add(*column);
  column->show_all();
  // The contents are shown already, but a show_all() from a container must not reveal the panel:
  // that is up to _show().
  _panel->set_no_show_all(true);
  _panel->hide();
  // The container may destroy the panel while this object lives on. The watches are cut and the
  // cap pointers dropped here, and a null _panel makes rebuild(), _show() and _fit() return at
  // once.
  g_signal_connect(_panel->gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<OnScreenKeyboard*>(self);
                     me->_visibleWatch.cancel();
                     me->_fitConnection.disconnect();
                     me->_earlyRelease.reset();
                     me->_caps.clear();
                     me->_modifierCaps.clear();
                     me->_pressedCap = nullptr;
                     me->_panel = nullptr;
                   }),
                   this);
  // The panel has no parent until the page adds it, so the size watch waits for that. The signal
  // also comes on removal, when get_parent() is null, and a live connection is not doubled.
  _panel->signal_parent_changed().connect([this](Gtk::Widget*) {
    if (!_panel || !_panel->get_parent() || _fitConnection.connected()) return;
    _fitConnection = _panel->get_parent()->signal_size_allocate().connect([this](Gtk::Allocation&) { _fit(); });
  });
  _earlyRelease = std::make_unique<EarlyPointerRelease>(*_panel, [this] { _pointerReleased(); });
  // Showing and hiding does not go through rebuild(), so the mode and held modifiers outlast it.
  _visibleWatch = _state._virtualKeyboardVisible.addListener([this] { _show(); });
  return _panel;
}

// An ordinary key sends on the early call, and GTK's call with the same event time is then
// absorbed. An early press at time 5000 sends and stores 5000; GTK's press at 5000 clears it and
// returns. If no early call came, _pressedEarly is empty, matches nothing, and GTK's press does
// the work.
void OnScreenKeyboard::_pointerPressed(const Key& key, guint32 time, bool early) {
  // GTK's own press, after the one sent before it.
  if (!early && _pressedEarly == time) {
    _pressedEarly.reset();
    return;
  }
  // A time left over from another press is stale and must not absorb a later one.
  _pressedEarly.reset();
  if (!_keyboard) return;
  if (early) _pressedEarly = time;
  // Modifiers are only drawn pressed here; they act on release, in _pointerReleasedByGtk().
  if (key.key.kind == SoftKeyKind::ordinary) _down(key, true);
  // The pointer holds one cap at a time, so a cap whose release never came is lifted now.
  if (_pressedCap && _pressedCap != key.cap) _pressedCap->setPressed(false);
  _pressedCap = key.cap;
  key.cap->setPressed(true);
}

// The pointer's keysym is stored before the key goes down, so whichever release comes first finds
// it. A touch's keysym is stored by _touch() under its sequence.
void OnScreenKeyboard::_down(const Key& key, bool byPointer) {
  // Only a pointer's press is ended by the pointer's release; a touch ends
  // on its own.
  if (byPointer) _pointerHeld = key.key.keysym;
  _keyboard->_handleKeyDown(key.key.keysym);
  _highlight();
}

// Run by EarlyPointerRelease. It takes the keysym out of _pointerHeld, so _pointerReleasedByGtk()
// finds none and sends no second key-up. Lifting the cap is left to that method.
void OnScreenKeyboard::_pointerReleased() {
  // GTK has had the press this release ends.
  _pressedEarly.reset();
  auto held = std::exchange(_pointerHeld, std::nullopt);
  if (_keyboard && held) _keyboard->_handleKeyUp(*held);
}

// Ends the press on screen and, if the early release did not, at the remote. The grab handlers
// pass over as false, so a lost grab lets an ordinary key up but never taps a modifier.
void OnScreenKeyboard::_pointerReleasedByGtk(const Key& key, bool over) {
  _pressedEarly.reset();
  // Done before the keyboard check, so the cap is lifted even when the keyboard has gone in the
  // meantime.
  if (auto* cap = std::exchange(_pressedCap, nullptr)) cap->setPressed(false);
  // Unless the X server's release went out already; also when the pointer
  // slid off the key before it went up.
  auto held = std::exchange(_pointerHeld, std::nullopt);
  if (!_keyboard) return;
  if (held) _keyboard->_handleKeyUp(*held);
  // A modifier is tapped as a button is clicked: let go over it.
  if (key.key.kind != SoftKeyKind::ordinary && over) _activate(key.key);
}

// Each finger is followed by its event sequence, so several keys can be down at once. An ordinary
// key is down from touch begin to end or cancel; a modifier is tapped only by an end over its cap.
void OnScreenKeyboard::_touch(const Key& key, const GdkEventTouch& touch) {
  if (!_keyboard) return;
  if (touch.type == GDK_TOUCH_BEGIN) {
    key.cap->setPressed(true);
    if (key.key.kind == SoftKeyKind::ordinary) {
      _touchHeld[touch.sequence] = key.key.keysym;
      _down(key, false);
    }
    return;
  }
  // Movement is ignored: a finger sliding off an ordinary key keeps it down until it lifts.
  if (touch.type != GDK_TOUCH_END && touch.type != GDK_TOUCH_CANCEL) return;
  key.cap->setPressed(false);
  // A sequence not in the map is a modifier's, or one _releaseTouches() has already let go; for an
  // ordinary key nothing more is sent then.
  if (auto held = _touchHeld.find(touch.sequence); held != _touchHeld.end()) {
    // Copied out first, as erasing makes the iterator invalid.
    uint32_t keysym = held->second;
    _touchHeld.erase(held);
    _keyboard->_handleKeyUp(keysym);
  } else if (key.key.kind != SoftKeyKind::ordinary && touch.type == GDK_TOUCH_END &&
             key.cap->covers(touch.x, touch.y)) {
    _activate(key.key);
  }
}

void OnScreenKeyboard::_releaseTouches() {
  // Emptied before the key-ups go out, and also when there is no keyboard to send them.
  auto held = std::exchange(_touchHeld, {});
  if (_keyboard)
    for (auto& [sequence, keysym] : held) _keyboard->_handleKeyUp(keysym);
}

// A tap from the keyboard (Enter or Space on a focused key), or a
// modifier's tap.
void OnScreenKeyboard::_activate(const SoftKey& key) {
  if (!_keyboard) return;
  if (key.kind == SoftKeyKind::ordinary) {
    // Activation has no release of its own, so down and up go out together. Pointer and touch
    // bring only modifiers here.
    _keyboard->_handleKeyDown(key.keysym);
    _keyboard->_handleKeyUp(key.keysym);
  } else {
    _keyboard->tapModifier(key.kind);
  }
  _highlight();
}

// Runs at each allocation of the parent and whenever the panel is shown.
void OnScreenKeyboard::_fit() {
  if (!_panel || !_panel->get_parent()) return;
  auto* parent = _panel->get_parent();
  auto* top = _panel->get_toplevel();
  double ww = top ? top->get_allocated_width() : parent->get_allocated_width();
  double wh = top ? top->get_allocated_height() : parent->get_allocated_height();
  auto size = softKeyboardSize(ww, wh, parent->get_allocated_width(), parent->get_allocated_height());
  // Fractions are cut off: 799.6 becomes 799.
  int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  int cw = 0, ch = 0;
  _panel->get_size_request(cw, ch);
  // This ends the cycle: a new size request causes another allocation, which calls _fit() again
  // and finds the request already met.
  if (cw == w && ch == h) return;
  // Not from inside the parent's allocation: on the next turn of the loop.
  Glib::signal_idle().connect_once([this, w, h, alive = std::weak_ptr<bool>(_alive)] {
    // The liveness test comes first, since _panel can be read only while this object exists.
    if (auto a = alive.lock(); a && *a && _panel) _panel->set_size_request(w, h);
  });
}

// Acts only on a change of readiness. Further calls while ready keep the keyboard, its mode and
// its modifiers, and merely bring visibility up to date.
void OnScreenKeyboard::rebuild() {
  if (!_panel) return;
  bool present = _state._isFullyReady;
  if (present && !_keyboard) {
    _keyboard = std::make_unique<MobileKeyboardState>(
        [this](bool down, uint32_t keysym) { _sendKey(down, keysym); },
        [alive = std::weak_ptr<bool>(_alive)](unsigned ms, std::function<void()> fn) {
          // The timeout source owns the job and deletes it through the destroy notify. The job is
          // tied to _alive rather than to _keyboard, so one still waiting when the keyboard is
          // dropped runs all the same.
          auto* job = new std::pair<std::weak_ptr<bool>, std::function<void()>>(alive, std::move(fn));
          g_timeout_add_full(
              G_PRIORITY_DEFAULT, ms,
              [](gpointer data) -> gboolean {
                auto* j = static_cast<std::pair<std::weak_ptr<bool>, std::function<void()>>*>(data);
                if (auto a = j->first.lock(); a && *a) j->second();
                return G_SOURCE_REMOVE;
              },
              job, [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<bool>, std::function<void()>>*>(data); });
        });
    // Before the keys, because _buildKeyboardLayout() ends by marking the mode buttons made here.
    _buildToolbar();
    _buildKeyboardLayout();
  } else if (!present && _keyboard) {
    // Unlike in the destructor, _alive is still true, so what discard() sends reaches the
    // provider. The key widgets stay in the hidden panel, and their handlers do nothing without a
    // keyboard.
    _keyboard->discard();
    _keyboard.reset();
    // What was held went with the keyboard: a later release is no one's.
    _pointerHeld.reset();
    _pressedEarly.reset();
    _touchHeld.clear();
  }
  _show();
}

void OnScreenKeyboard::_show() {
  if (!_panel) return;
  bool shown = _keyboard && _state._virtualKeyboardVisible.value();
  if (shown != _panel->get_visible()) _panel->set_visible(shown);
  if (shown) _fit();
}

// Runs once for each new keyboard state, so it first clears the buttons of the one before.
void OnScreenKeyboard::_buildToolbar() {
  for (auto* child : _toolbar->get_children()) delete child;
  _modeButtons.clear();
  struct Mode {
    KeyboardMode mode;
    const char* label;
    const char* icon;
    const char* name;
  };
  static const Mode modes[] = {
      {KeyboardMode::letters, "字母", "input-keyboard-symbolic", "osk-mode-letters"},
      {KeyboardMode::numbersSymbols, "数字", "accessories-calculator-symbolic", "osk-mode-numbers"},
      {KeyboardMode::function, "功能", "preferences-desktop-keyboard-shortcuts-symbolic", "osk-mode-function"},
      {KeyboardMode::combo, "组合", "view-grid-symbolic", "osk-mode-combo"},
  };
  for (const auto& m : modes) {
    KeyboardMode mode = m.mode;
    auto* b = keyboardModeButton(m.name, m.label, m.icon, [this, mode] {
      if (!_keyboard) return;
      _keyboard->_mode = mode;
      // Deletes the keys from within a click, which is possible because the clicked button sits in
      // _toolbar, not in _keys.
      _buildKeyboardLayout();
    });
    _modeButtons[m.mode] = b;
    _toolbar->pack_start(*b, Gtk::PACK_SHRINK);
  }
  auto* hide = Gtk::make_managed<Gtk::Button>();
  hide->set_name("osk-hide");
  hide->add(*Gtk::make_managed<Gtk::Image>("go-bottom-symbolic", Gtk::ICON_SIZE_MENU));
  // Hiding releases nothing: sticky modifiers stay held at the remote.
  hide->signal_clicked().connect([this] { _state._virtualKeyboardVisible.setValue(false); });
  _toolbar->pack_end(*hide, Gtk::PACK_SHRINK);
  _toolbar->show_all();
}

Gtk::Widget* OnScreenKeyboard::_buildKey(const SoftKey& key) {
  // An empty label holds the gap's columns open.
  if (key.kind == SoftKeyKind::gap) return Gtk::make_managed<Gtk::Label>();
  auto* cap = Gtk::make_managed<SoftKeyCap>();
  cap->set_name(keyName(key));
  cap->set_margin_start(3);
  cap->set_margin_end(3);
  cap->set_margin_top(3);
  cap->set_margin_bottom(3);
  cap->setSmall(key.smallFont);
  if (!key.icon.empty()) cap->setIcon(key.icon);
  // Growing the vector moves the unique_ptrs, not the Keys, so k stays valid until _caps is
  // cleared.
  const Key* k = _caps.emplace_back(std::make_unique<Key>(Key{cap, key})).get();
  // A list, so that two keys of one modifier light up together.
  if (key.kind != SoftKeyKind::ordinary) _modifierCaps[key.kind].push_back(cap);
  // Touches come through signal_touch_event; taking their emulated button events too could send a
  // key twice.
  auto primary = [](GdkEventButton* e) {
    return e->button == GDK_BUTTON_PRIMARY && !gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(e));
  };
  // An ordinary key is sent as soon as GDK has the press, before GTK's
  // handling of it.
  if (key.kind == SoftKeyKind::ordinary)
    onEarlyPress(*cap, [this, k](const GdkEventButton& e) { _pointerPressed(*k, e.time, true); });
  cap->signal_button_press_event().connect([this, k, primary](GdkEventButton* e) {
    // A quick second click brings a GDK_2BUTTON_PRESS besides its own press, and that must not
    // count as another.
    if (e->type == GDK_BUTTON_PRESS && primary(e)) _pointerPressed(*k, e->time, false);
    return true;
  });
  // GTK's release will not come: the pointer's grab went elsewhere.
  cap->signal_grab_broken_event().connect([this, k](GdkEventGrabBroken*) {
    // The first handler to run empties _pressedCap, so the grab_notify handler below does not
    // release again for the same loss.
    if (_pressedCap == k->cap) _pointerReleasedByGtk(*k, false);
    return false;
  });
  // False means that another widget's GTK grab now shadows the cap.
  cap->signal_grab_notify().connect([this, k](bool wasGrabbed) {
    if (!wasGrabbed && _pressedCap == k->cap) _pointerReleasedByGtk(*k, false);
  });
  cap->signal_button_release_event().connect([this, k, primary](GdkEventButton* e) {
    if (primary(e)) _pointerReleasedByGtk(*k, k->cap->covers(e->x, e->y));
    return true;
  });
  cap->signal_touch_event().connect([this, k](GdkEventTouch* e) {
    _touch(*k, *e);
    return true;
  });
  cap->signalActivate().connect([this, k] { _activate(k->key); });
  return cap;
}

void OnScreenKeyboard::_buildKeyboardLayout() {
  if (!_keyboard) return;
  // While the old keys still exist: once deleted they get no touch end, and a key under a finger
  // would stay down at the remote.
  _releaseTouches();
  // Widgets go before their Keys, as the handlers on the widgets point into _caps.
  for (auto* child : _keys->get_children()) delete child;
  _caps.clear();
  _modifierCaps.clear();
  _pressedCap = nullptr;
  if (_keyboard->_mode == KeyboardMode::combo) {
    // The heading keeps its own height and the grid takes the rest; the other modes set equal rows
    // again.
    _keys->set_homogeneous(false);
    auto* heading = Gtk::make_managed<Gtk::Label>("常用组合键");
    heading->get_style_context()->add_class("orvik-soft-heading");
    _keys->pack_start(*heading, Gtk::PACK_SHRINK, 6);
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_row_spacing(8);
    grid->set_column_spacing(8);
    grid->set_column_homogeneous(true);
    grid->set_row_homogeneous(true);
    int i = 0;
    for (const auto& c : comboButtons()) {
      auto* b = Gtk::make_managed<Gtk::Button>(c.label);
      b->set_name("osk-combo-" + c.combo);
      std::string combo = c.combo;
      b->signal_clicked().connect([this, combo] {
        if (_keyboard) _keyboard->_sendCombo(combo);
      });
      // Three to a row: the fifth button, i = 4, lands in column 1 of row 1.
      grid->attach(*b, i % 3, i / 3, 1, 1);
      ++i;
    }
    _keys->pack_start(*grid, Gtk::PACK_EXPAND_WIDGET);
  } else {
    _keys->set_homogeneous(true);
    for (const auto& row : softLayout(_keyboard->_mode)) {
      auto* grid = Gtk::make_managed<Gtk::Grid>();
      grid->set_column_homogeneous(true);
      grid->set_row_homogeneous(true);
      int column = 0;
      for (const auto& key : row) {
        auto* w = _buildKey(key);
        w->set_hexpand(true);
        w->set_vexpand(true);
        // Columns are equally wide, so a key's weight is its width. Weights 2, 2 and 3 start at
        // columns 0, 2 and 4, and the next key at 7.
        grid->attach(*w, column, 0, key.weight, 1);
        column += key.weight;
      }
      _keys->pack_start(*grid, Gtk::PACK_EXPAND_WIDGET);
    }
  }
  _keys->show_all();
  keepKeyOrder(*_keys);
  // Also gives the keys their text: _buildKey() sets icons but no labels.
  _highlight();
}

// Must follow any change of mode or modifier, since the widgets do not watch the keyboard state.
void OnScreenKeyboard::_highlight() {
  if (!_keyboard) return;
  for (auto& [mode, b] : _modeButtons) markActive(b, mode == _keyboard->_mode);
  for (auto& [kind, caps] : _modifierCaps) {
    bool on = kind == SoftKeyKind::shift  ? _keyboard->_shiftActive
              : kind == SoftKeyKind::ctrl ? _keyboard->_ctrlActive
              : kind == SoftKeyKind::alt  ? _keyboard->_altActive
                                          : _keyboard->_winActive;
    for (auto* cap : caps) cap->setLit(on);
  }
  // Shift changes the letters' and digits' labels in place.
  bool shifted = _keyboard->_shiftActive && _keyboard->_mode == KeyboardMode::letters;
  // In letters mode with Shift on, a key labelled a with shifted label A shows A; one without a
  // shifted label keeps its own. Keys with icons are left alone.
  for (auto& k : _caps)
    if (k->key.icon.empty())
      k->cap->setLabel(shifted && !k->key.shiftedLabel.empty() ? k->key.shiftedLabel : k->key.label);
}

}  // namespace orvik_webrtc
