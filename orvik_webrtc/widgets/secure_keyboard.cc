/*
 * Shows a floating key panel that can be dragged about the page and passes taps to a
 * SecureKeyboardState working on a ScancodeInput. rebuild() opens it while _showSecureKeyboard and
 * _isUsbReady both hold and otherwise takes it down; each opening makes a new state, so mode,
 * modifiers and position start afresh. Dragging writes the position into that state, and _place()
 * turns it into margins. A tap changes the state first, then _refresh() copies labels and
 * modifiers back onto the buttons.
 */
#include "orvik_webrtc/widgets/secure_keyboard.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/settings.h>

#include <cmath>
#include <cstdio>
#include <exception>

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/widgets/cached_drawing.h"
#include "orvik_webrtc/widgets/window_back_buffer.h"
#include "orvik_webrtc/widgets/keyboard_toolbar.h"

namespace orvik_webrtc {

namespace {

// The close and toolbar rule ties in specificity with the hover and active rules and comes after
// them, so it wins over both. The active colour is restated for the toolbar with one more class;
// hover is not, so these buttons stay transparent under the pointer.
constexpr const char* kCss = R"(
.orvik-secure-keyboard { background-color: #1f2430; border-radius: 12px; box-shadow: 0 6px 18px rgba(0,0,0,0.5); }
.orvik-secure-keyboard label { color: #ffffff; }
.orvik-secure-keyboard label.orvik-secure-title { font-weight: bold; font-size: 14px; }
.orvik-secure-keyboard label.orvik-secure-badge { background-color: #2e7d32; color: #ffffff; font-size: 10px;
  border-radius: 8px; padding: 1px 6px; }
.orvik-secure-keyboard button { background-image: none; background-color: #3a4050; border-color: #3a4050;
  color: #ffffff; border-radius: 6px; padding: 0; font-size: 14px; min-height: 40px;
  box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }
.orvik-secure-keyboard button:hover { background-color: #4a5266; }
.orvik-secure-keyboard button:focus { border-color: #90caf9; }
.orvik-secure-keyboard button.orvik-small { font-size: 12px; }
.orvik-secure-keyboard button.orvik-active { background-color: #1e88e5; border-color: #1e88e5; font-weight: bold; }
.orvik-secure-keyboard button.orvik-secure-close, .orvik-secure-keyboard .orvik-secure-toolbar button {
  min-height: 28px; background-color: transparent; border-color: transparent; }
.orvik-secure-keyboard .orvik-secure-toolbar button.orvik-active { background-color: #1e88e5; }
)";

// Modifiers are named by kind, so a left and a right one share a name. Other keys go by scancode
// in hex: 0x1e gives sk-key-1e.
std::string keyName(const SecureKey& k) {
  switch (k.kind) {
    case SecureKeyKind::shift: return "sk-shift";
    case SecureKeyKind::ctrl: return "sk-ctrl";
    case SecureKeyKind::alt: return "sk-alt";
    case SecureKeyKind::caps: return "sk-caps";
    case SecureKeyKind::win: return "sk-win";
    default: break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "sk-key-%x", k.scancode);
  return buf;
}

// The keys keep the order of a real keyboard in a right-to-left layout too.
void keepKeyOrder(Gtk::Widget& w) {
  w.set_direction(Gtk::TEXT_DIR_LTR);
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) keepKeyOrder(*child);
}

}  // namespace

SecureKeyboard::SecureKeyboard(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions)
    : SecureKeyboard(state, std::move(actions), std::shared_ptr<ScancodeInput>(spiceScancodeInput())) {}

// The input must not be null, as _open() dereferences it unchecked. It is held here for as long as
// the panel object lives, since each keyboard state works on it.
SecureKeyboard::SecureKeyboard(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions,
                               std::shared_ptr<ScancodeInput> input)
    : SessionOverlay(state, std::move(actions)), _input(std::move(input)) {}

SecureKeyboard::~SecureKeyboard() {
  *_alive = false;
  if (_keyboard) {
    // discard() may throw, and an exception leaving a destructor would end the program.
    try {
      _keyboard->discard();
    } catch (...) {
    }
  }
  if (_css) Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), _css);
}

// Builds everything but the keys, which depend on a keyboard state and so wait for _open(). The
// panel starts hidden.
Gtk::Widget* SecureKeyboard::build() {
  _css = Gtk::CssProvider::create();
  _css->load_from_data(kCss);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), _css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  _panel = Gtk::make_managed<Gtk::EventBox>();
  // Over the picture: not redrawn key by key with every video frame, and
  // between its rounded corners (their radius in kCss) not at all.
  drawFromCache(*_panel);
  paintsOpaque(*_panel, {.top = 12, .bottom = 12});
  _panel->set_name("secure-keyboard");
  // Aligned to the start and top, so that the margins _place() sets are the panel's position.
  _panel->set_halign(Gtk::ALIGN_START);
  _panel->set_valign(Gtk::ALIGN_START);
  // The width is fixed because _place() counts with the same constant; the height follows the
  // contents.
  _panel->set_size_request(static_cast<int>(SecureKeyboardState::kPanelWidth), -1);
  _panel->get_style_context()->add_class("orvik-secure-keyboard");
  _panel->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
  // Dragging by the panel itself (its header, toolbar and gaps); taps there
  // stay on the panel.
  _panel->signal_button_press_event().connect([this](GdkEventButton* e) {
    // A drag needs a position to start from, and there is none until _place() has seen the page
    // laid out.
    if (e->button == 1 && _keyboard && _keyboard->_position) {
      // Root coordinates, because the panel moves under the pointer and coordinates within it
      // would shift along.
      _pressX = e->x_root;
      _pressY = e->y_root;
      // Where the pointer is relative to the panel's position. With the pointer at 500 and the
      // panel at 120 the offset is 380; moving to 530 then puts the panel at 150.
      _keyboard->_dragOffset = std::make_pair(e->x_root - _keyboard->_position->first,
                                              e->y_root - _keyboard->_position->second);
    }
    return true;
  });
  _panel->signal_motion_notify_event().connect([this](GdkEventMotion* e) {
    // Motion is also reported with no button down, and then there is no offset.
    if (!_keyboard || !_keyboard->_dragOffset) return true;
    // Kept if the setting cannot be read.
    int threshold = 8;
    g_object_get(gtk_settings_get_default(), "gtk-dnd-drag-threshold", &threshold, nullptr);
    // A small slip during a tap must not move the panel: 3 across and 4 down is a distance of 5,
    // below 8. Once a drag has begun the test is skipped, so the panel can also be brought back
    // near its start.
    if (!_dragging && std::hypot(e->x_root - _pressX, e->y_root - _pressY) < threshold) return true;
    _dragging = true;
    // Not limited: the panel may go partly or wholly off the page.
    _keyboard->_position = std::make_pair(e->x_root - _keyboard->_dragOffset->first,
                                          e->y_root - _keyboard->_dragOffset->second);
    _place();
    return true;
  });
  _panel->signal_key_press_event().connect([this](GdkEventKey* e) {
    // Other keys are passed on, so that focus movement and activation still work.
    if (e->keyval != GDK_KEY_Escape) return false;
    _close();
    return true;
  });
  _panel->signal_button_release_event().connect([this](GdkEventButton*) {
    if (_keyboard) _keyboard->_dragOffset.reset();
    // The next press has to cross the threshold anew.
    _dragging = false;
    return true;
  });

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  column->set_border_width(10);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  header->pack_start(*Gtk::make_managed<Gtk::Image>("security-high-symbolic", Gtk::ICON_SIZE_MENU), Gtk::PACK_SHRINK);
  auto* title = Gtk::make_managed<Gtk::Label>("安全键盘");
  title->set_name("sk-title");
  title->get_style_context()->add_class("orvik-secure-title");
  header->pack_start(*title, Gtk::PACK_SHRINK);
  auto* badge = Gtk::make_managed<Gtk::Label>("Connected");
  badge->get_style_context()->add_class("orvik-secure-badge");
  header->pack_start(*badge, Gtk::PACK_SHRINK);
  auto* close = Gtk::make_managed<Gtk::Button>();
  close->set_name("sk-close");
  close->set_tooltip_text("关闭");
  close->get_style_context()->add_class("orvik-secure-close");
  close->add(*Gtk::make_managed<Gtk::Image>("window-close-symbolic", Gtk::ICON_SIZE_MENU));
  close->signal_clicked().connect([this] {
    // Leaves the panel's own signal before it is taken down.
    Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(_alive)] {
      // The object may be gone by the time the idle call runs.
      if (auto a = alive.lock(); a && *a) _close();
    });
  });
  header->pack_end(*close, Gtk::PACK_SHRINK);
  column->pack_start(*header, Gtk::PACK_SHRINK);

  auto* toolbar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  toolbar->get_style_context()->add_class("orvik-secure-toolbar");
  struct Mode {
    SecureKeyboardMode mode;
    const char *label, *icon, *name;
  };
  static const Mode modes[] = {
      {SecureKeyboardMode::letters, "字母", "input-keyboard-symbolic", "sk-mode-letters"},
      {SecureKeyboardMode::numbers, "数字", "accessories-calculator-symbolic", "sk-mode-numbers"},
      {SecureKeyboardMode::function, "功能", "preferences-desktop-keyboard-shortcuts-symbolic", "sk-mode-function"},
  };
  for (const auto& m : modes) {
    SecureKeyboardMode mode = m.mode;
    auto* b = keyboardModeButton(m.name, m.label, m.icon, [this, mode] {
      if (!_keyboard) return;
      _keyboard->_mode = mode;
      // Replaces only the children of _keys; the button being clicked is in the toolbar and
      // survives.
      _buildKeyboardLayout();
    });
    _modeButtons[mode] = b;
    toolbar->pack_start(*b, Gtk::PACK_SHRINK);
  }
  column->pack_start(*toolbar, Gtk::PACK_SHRINK);
  _keys = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  column->pack_start(*_keys, Gtk::PACK_SHRINK);
  _panel->add(*column);
  column->show_all();
  // Keeps a container's show_all() from revealing the panel before _open() does.
  _panel->set_no_show_all(true);
  _panel->hide();
  // The container can destroy the panel first; rebuild() and _place() then stop at the null
  // pointer.
  g_signal_connect(_panel->gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<SecureKeyboard*>(self)->_panel = nullptr;
                   }),
                   this);
  return _panel;
}

// Losing either condition closes the panel. If USB stops being ready while the keyboard is still
// wanted, the panel goes, and a later call with both true opens it with a new state.
void SecureKeyboard::rebuild() {
  if (!_panel) return;
  bool present = _state._showSecureKeyboard && _state._isUsbReady;
  if (present && !_keyboard) _open();
  else if (!present && _keyboard) {
    _keyboard->discard();
    _keyboard.reset();
    // The old buttons stay in the hidden panel until the next layout deletes them; their handlers
    // do nothing without a keyboard.
    _buttons.clear();
    _panel->hide();
  }
}

// The state comes first because the layout reads its mode and labels.
void SecureKeyboard::_open() {
  _keyboard = std::make_unique<SecureKeyboardState>(*_input);
  _buildKeyboardLayout();
  _panel->show();
  _place();
}

// The page state is told first; rebuild() then reads the flags again and takes the panel down if
// they no longer ask for it.
void SecureKeyboard::_close() {
  _state._closeSecureKeyboard();
  rebuild();
}

// Works out a position once per opening and afterwards uses the stored one, which dragging
// updates.
void SecureKeyboard::_place() {
  if (!_panel || !_keyboard) return;
  if (!_keyboard->_position) {
    auto* parent = _panel->get_parent();
    // GTK gives a widget a width of 1 before its first layout, which is no use for finding a
    // starting point.
    if (!parent || parent->get_allocated_width() <= 1) {
      // Not laid out yet: once it is.
      Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(_alive)] {
        // Everything is checked again, as the panel may have been closed, destroyed or placed
        // meanwhile. _place() is called only with a real width, so this retry cannot queue
        // another.
        if (auto a = alive.lock(); a && *a && _panel && _keyboard && !_keyboard->_position &&
                                   _panel->get_parent() && _panel->get_parent()->get_allocated_width() > 1)
          _place();
      });
      return;
    }
    _keyboard->_position =
        SecureKeyboardState::_calculateInitialPosition(parent->get_allocated_width(), parent->get_allocated_height());
  }
  // The position is from the page's left edge; the margin from its start
  // edge, the right one when laid out right to left. Margins cannot be
  // negative: a panel dragged past that edge stops at it.
  double x = _keyboard->_position->first;
  // Were kPanelWidth 400, a panel at 100 on a page 1000 wide would need a start margin of 500,
  // measured from the right.
  if (_panel->get_direction() == Gtk::TEXT_DIR_RTL && _panel->get_parent())
    x = _panel->get_parent()->get_allocated_width() - x - SecureKeyboardState::kPanelWidth;
  // Only the margin is clamped. At -12.4 it is 0 while _position keeps -12.4, so dragging 5 to the
  // right does not move the panel yet.
  _panel->set_margin_start(std::max(0, static_cast<int>(std::lround(x))));
  _panel->set_margin_top(std::max(0, static_cast<int>(std::lround(_keyboard->_position->second))));
}

Gtk::Widget* SecureKeyboard::_buildKeyButton(const SecureKey& key) {
  if (key.kind == SecureKeyKind::gap) return Gtk::make_managed<Gtk::Label>();
  auto* b = Gtk::make_managed<Gtk::Button>(_keyboard->labelOf(key));
  b->set_name(keyName(key));
  // A click leaves the keyboard focus where it was.
  b->set_focus_on_click(false);
  if (key.smallFont) b->get_style_context()->add_class("orvik-small");
  // The handler has its own copy of the key and does not depend on how long the layout's row
  // lives.
  b->signal_clicked().connect([this, key] {
    if (!_keyboard) return;
    try {
      _keyboard->tap(key);
    } catch (const std::exception& e) {
      // No SPICE binding to be had: the tap is lost, the screen goes on.
      std::fprintf(stderr, "SecureKeyboard: %s\n", e.what());
    }
    // Runs after a failed tap too, so the buttons show whatever state tap() left.
    _refresh();
  });
  _buttons.emplace_back(b, key);
  return b;
}

void SecureKeyboard::_buildKeyboardLayout() {
  // The widgets are deleted and _buttons is emptied with them, or _refresh() would reach freed
  // buttons.
  for (auto* child : _keys->get_children()) delete child;
  _buttons.clear();
  for (const auto& row : secureLayout(_keyboard->_mode)) {
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    line->set_size_request(-1, 40);
    // Keys with a width keep it; the others share the rest by weight.
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_column_homogeneous(true);
    grid->set_column_spacing(4);
    int column = 0;
    // Puts the grid filled so far into the line and starts another, which keeps weighted keys in
    // order around those of fixed width. An empty grid is not added, as it would take up spare
    // width between two fixed keys.
    auto flush = [&] {
      if (column == 0) return;
      line->pack_start(*grid, Gtk::PACK_EXPAND_WIDGET);
      grid = Gtk::make_managed<Gtk::Grid>();
      grid->set_column_homogeneous(true);
      grid->set_column_spacing(4);
      column = 0;
    };
    for (const auto& key : row) {
      auto* w = _buildKeyButton(key);
      if (key.width > 0) {
        flush();
        w->set_size_request(key.width, 40);
        line->pack_start(*w, Gtk::PACK_SHRINK);
      } else {
        // Columns stand for half a weight: 1 spans two and 1.5 spans three. A weight of 0.2 rounds
        // to 0 and is raised to 1, since a grid child must span at least one column.
        int span = std::max(1, static_cast<int>(std::lround(key.weight * 2)));
        w->set_hexpand(true);
        grid->attach(*w, column, 0, span, 1);
        column += span;
      }
    }
    // Adds the weighted keys after the last fixed one.
    flush();
    _keys->pack_start(*line, Gtk::PACK_SHRINK);
  }
  _keys->show_all();
  // After the rows are complete, as it reaches only widgets already in place. The panel itself
  // keeps its direction, which _place() relies on.
  keepKeyOrder(*_keys);
  _refresh();
}

// Called after each tap and each new layout.
void SecureKeyboard::_refresh() {
  if (!_keyboard) return;
  for (auto& [mode, b] : _modeButtons) markActive(b, mode == _keyboard->_mode);
  for (auto& [b, key] : _buttons) {
    switch (key.kind) {
      // Read anew each time, because a character's label can depend on the keyboard's state.
      case SecureKeyKind::character: b->set_label(_keyboard->labelOf(key)); break;
      case SecureKeyKind::shift: markActive(b, _keyboard->_shiftActive); break;
      case SecureKeyKind::ctrl: markActive(b, _keyboard->_ctrlActive); break;
      case SecureKeyKind::alt: markActive(b, _keyboard->_altActive); break;
      case SecureKeyKind::caps: markActive(b, _keyboard->_capsLockOn); break;
      // Other kinds keep the look they were built with.
      default: break;
    }
  }
}

}  // namespace orvik_webrtc
