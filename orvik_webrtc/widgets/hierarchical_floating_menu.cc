/*
 * Draws the session's floating control menu and turns its clicks into actions, while MenuDock
 * decides place and size and buildMenuItems() supplies the entries. build() makes a hidden shell,
 * and rebuild() shows, refreshes or hides it from the session state. Once the menu is up, a toggle
 * or choice changes the dock at once, but the widgets are replaced later, in an idle callback
 * queued by _later(). Pointer events go to the dock first and then through _place() to the widget.
 * _focusInside and _focusId carry the keyboard focus over a replacement. build() has to come
 * before rebuild(), which does nothing without a root.
 */
#include "orvik_webrtc/widgets/hierarchical_floating_menu.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>

#include <cmath>

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/widgets/cached_drawing.h"

namespace orvik_webrtc {

namespace {

constexpr double kDragSlop = 6;  // a press that moves less is a tap

// Top 100, left 20, button side 60, edge margin 10. The first tap already docks the button: its
// centre, 20 + 30 = 50, lies in the left half of a page wider than 100, so left becomes 10. The
// style's 30px radius is half the button side, which makes it round, so the two change together.
MenuGeometryParams sessionMenuParams() { return {100, 20, 60, 10}; }

void installStyle() {
  static bool installed = false;
  auto screen = Gdk::Screen::get_default();
  // Without a default screen the flag stays false, so a later build() tries again; after a success
  // the provider is not added twice.
  if (installed || !screen) return;
  installed = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(R"(
    #control-menu-box { background-color: rgba(48, 48, 48, 0.94); border-radius: 30px;
                        box-shadow: 0 0 0 1px rgba(0, 0, 0, 0.25), 0 3px 0 1px rgba(0, 0, 0, 0.2); }
    #control-menu-box.expanded { border-radius: 12px; padding: 6px; }
    #control-menu-box button { color: white; background: transparent; background-image: none; border: none;
                               box-shadow: none; text-shadow: none; min-height: 0; min-width: 0; padding: 0 8px; }
    #control-menu-box button:hover, #control-menu-box button:focus { background-color: rgba(255, 255, 255, 0.14); }
    #control-menu-button { border-radius: 30px; }
    #control-menu-box label, #control-menu-box image { color: white; }
    #control-menu-box .menu-row label { font-weight: 500; color: rgba(255, 255, 255, 0.9); }
    #control-menu-box .menu-row.active label { font-weight: 600; color: white; }
    #control-menu-box .menu-child label { font-weight: normal; }
    #control-menu-box .menu-child.active label { font-weight: 600; }
    #control-menu-box .menu-child label.menu-radio { font-weight: normal; }
    #control-menu-box .radio-off { color: rgba(180, 180, 180, 1); }
    #control-menu-title { font-weight: 600; }
  )");
  Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The pixel size overrides the named icon size. The image is managed, so the container it is
// packed into owns it.
Gtk::Image* icon(const std::string& name, int size) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name, Gtk::ICON_SIZE_BUTTON);
  image->set_pixel_size(size);
  return image;
}

}  // namespace

HierarchicalFloatingMenu::HierarchicalFloatingMenu(ReruvozovidRemotePageContentState& state,
                                                   Glib::RefPtr<Gio::SimpleActionGroup> actions)
    : SessionOverlay(state, std::move(actions)), _dock(std::make_unique<MenuDock>(sessionMenuParams())) {
  _installActions();
}

HierarchicalFloatingMenu::~HierarchicalFloatingMenu() {
  // The widgets may outlive this object by a little while the screen is
  // torn down: nothing of theirs may call back into it.
  _hierarchyWatch.disconnect();
  _parentAllocation.disconnect();
  _pending.disconnect();
  _pageCheck.disconnect();
}

void HierarchicalFloatingMenu::_installActions() {
  if (!_actions) return;
  // The state outlives neither the screen nor its action group.
  auto& s = _state;
  // An action the screen already has under that name is kept. The callbacks hold the state and not
  // this menu, so those left in the group do not reach into a destroyed menu.
  auto add = [this](const char* name, std::function<void()> run) {
    if (!_actions->lookup_action(name)) _actions->add_action(name, [run] { run(); });
  };
  add(menu_actions::hideMenu, [&s] { s._hideMenu(); });
  add(menu_actions::remoteCursor, [&s] { s._toggleRemoteCursor(); });
  // The flag is read when the action runs, not when it is installed, so each activation asks for
  // the opposite of the mode then in force.
  add(menu_actions::relativeMouse, [&s] { s._toggleRelativeMouse(!s._isRelativeMouseMode).detach(); });
  add(menu_actions::touchMode, [&s] { s._toggleTouchMode(); });
  add(menu_actions::softKeyboard, [&s] { s._toggleVirtualKeyboard(); });
  add(menu_actions::fileManager, [&s] { s._openFileManager(); });
  add(menu_actions::usbManager, [&s] { s._openUsbManager(); });
  add(menu_actions::secureKeyboard, [&s] { s._toggleSecureKeyboard(); });
  add(menu_actions::stats, [&s] { s._toggleStatsWindow(); });
  add(menu_actions::exit, [&s] { s._handleDisconnect().detach(); });
  if (!_actions->lookup_action(menu_actions::specialKey))
    _actions->add_action_with_parameter(menu_actions::specialKey, Glib::VARIANT_TYPE_STRING,
                                        [&s](const Glib::VariantBase& value) {
                                          // cast_dynamic throws on a type mismatch, so a value
                                          // that is not a string is dropped first.
                                          if (!value.is_of_type(Glib::VARIANT_TYPE_STRING)) return;
                                          auto text = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value);
                                          s._sendSpecialKey(text.get());
                                        });
}

Gtk::Widget* HierarchicalFloatingMenu::build() {
  installStyle();
  _root = Gtk::make_managed<Gtk::EventBox>();
  _root->set_name("control-menu");
  // A window of its own, drawn from a copy while the menu does not change:
  // it floats over the picture, which is redrawn with every video frame.
  drawFromCache(*_root);
  // Pinned to the start and top, the root's margins are its position; _place() sets them from the
  // dock. The start margin mirrors by itself in a right-to-left page.
  _root->set_halign(Gtk::ALIGN_START);
  _root->set_valign(Gtk::ALIGN_START);
  // A show_all() on the page must not reveal the menu; rebuild() alone decides when it appears.
  _root->set_no_show_all(true);
  _content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  _content->set_name("control-menu-box");
  _root->add(*_content);
  _root->add_events(Gdk::KEY_PRESS_MASK);
  _root->signal_key_press_event().connect(
      [this](GdkEventKey* e) {
        // Escape is taken only while the panel is open; otherwise it travels on to the other
        // handlers. The focus flag sends the focus to the round button that replaces the panel.
        if (e->keyval != GDK_KEY_Escape || !_dock->expanded()) return false;
        _focusInside = true;
        _toggleMenu();
        return true;
      },
      false);
  // The page is the layer the menu floats in: follow its size.
  _hierarchyWatch = _root->signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    // The old parent's handler goes first, or a move to another parent would leave two of them.
    // Without a parent there is nothing to follow until the next change.
    _parentAllocation.disconnect();
    if (auto* parent = _root->get_parent())
      _parentAllocation = parent->signal_size_allocate().connect([this](Gtk::Allocation&) {
        // The size is read in an idle callback because _place() changes margins and size requests,
        // which should not happen in the middle of an allocation. Several allocations before the
        // callback runs share one reading.
        if (!_pageCheck.connected())
          _pageCheck = Glib::signal_idle().connect([this] {
            _updatePageSize();
            return false;
          });
      });
  });
  _place();
  return _root;
}

std::string HierarchicalFloatingMenu::_title() const {
  auto l10n = _root ? orvik_i18n::AppLocalizations::of(*_root) : nullptr;
  return l10n ? l10n->controlMenu() : "Control Menu";
}

void HierarchicalFloatingMenu::rebuild() {
  if (!_root) return;
  bool show = _state._showMenu && _state._isFullyReady;
  if (!show) {
    if (_shown) {
      // A menu that leaves the screen starts afresh when it comes back.
      _shown = false;
      _root->hide();
      // A new dock drops the dragged position, the open panel and the open submenu together.
      // Clearing _measured goes with it, so that the new dock gets its first page size through
      // setPageSize().
      _dock = std::make_unique<MenuDock>(sessionMenuParams());
      _measured = false;
      _pending.disconnect();
    }
    return;
  }
  ControlMenuTexts texts;
  if (auto l10n = orvik_i18n::AppLocalizations::of(*_root)) {
    texts.fullscreenToggle = l10n->fullscreenToggle();
    texts.hideMenu = l10n->hideMenu();
    texts.remoteCursor = l10n->remoteCursor();
    texts.touchInput = l10n->touchInput();
    texts.screenKeyboard = l10n->screenKeyboard();
    texts.specialKeys = l10n->specialKeys();
    texts.fileManager = l10n->fileManager();
    texts.usbRedirect = l10n->usbRedirect();
    texts.secureKeyboard = l10n->secureKeyboard();
    texts.statisticsInfo = l10n->statisticsInfo();
    texts.exitProgram = l10n->exitProgram();
    texts.winKey = l10n->winKey();
  }
  // The rows and the row count both come from _items, so it is refreshed before any drawing or
  // placing.
  _items = buildMenuItems(_state._controlMenuFlags(), texts);
  if (!_shown) {
    _shown = true;
    _buildUnifiedPanel();
    _place();
    _root->show();
    // The page may have been laid out long before the menu appears, so its size is read here and
    // not awaited from an allocation.
    _updatePageSize();
    return;
  }
  // Marks follow the state; the open submenu stays open by its id.
  _later();
}

void HierarchicalFloatingMenu::_later() {
  // Rows are replaced outside the handler of the row that asked for it.
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    if (_shown) {
      _buildUnifiedPanel();
      _place();
    }
    return false;
  });
}

// Counts the rows as _buildRows() draws them: six entries, one of them open with four children,
// make ten. The dock's height and scrolling depend on the two agreeing.
int HierarchicalFloatingMenu::_rowCount() const {
  int rows = 0;
  for (const auto& item : _items) {
    ++rows;
    if (_dock->expandedSubmenuId() == item.id) rows += static_cast<int>(item.children.size());
  }
  return rows;
}

double HierarchicalFloatingMenu::_logicalX(double xRoot) const {
  // Right to left, x runs from the right edge: the page mirrors, the rules stay.
  return _root && _root->get_direction() == Gtk::TEXT_DIR_RTL ? -xRoot : xRoot;
}

// Serves both the round button and the open panel's header. The handlers are connected ahead of
// the widget's own and return false, so a button still sees the events and emits its click, after
// the release has been handled here.
void HierarchicalFloatingMenu::_connectHandle(Gtk::Widget& handle) {
  handle.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
  handle.signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        // GTK sends extra double and triple press events; only the plain press may start a drag.
        if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
        _pressed = true;
        _dragged = false;
        _pressX = e->x_root;
        _pressY = e->y_root;
        _dock->pointerDown(_logicalX(e->x_root), e->y_root);
        return false;
      },
      false);
  handle.signal_motion_notify_event().connect(
      [this](GdkEventMotion* e) {
        if (!_pressed) return false;
        // A move of 3 across and 4 down is a distance of 5 and still a tap; 6 and 8 make 10 and
        // start a drag. Once started, a drag goes on even if the pointer returns to where it was
        // pressed.
        if (!_dragged && std::hypot(e->x_root - _pressX, e->y_root - _pressY) < kDragSlop) return false;
        _dragged = true;
        _dock->pointerMove(_logicalX(e->x_root), e->y_root);
        _place();
        return false;
      },
      false);
  handle.signal_button_release_event().connect(
      [this](GdkEventButton* e) {
        if (e->button != 1 || !_pressed) return false;
        _pressed = false;
        // Before the tap is acted on: a tap docks first, then opens.
        _dock->pointerUp();
        _place();
        return false;
      },
      false);
}

void HierarchicalFloatingMenu::_buildUnifiedPanel() {
  Gtk::Widget* focused = nullptr;
  if (auto* top = dynamic_cast<Gtk::Window*>(_root->get_toplevel())) focused = top->get_focus();
  // Read before the old widgets are removed, since the focus goes with them. _focusInside covers
  // the cases where the menu itself asked for the replacement.
  bool hadFocus = _focusInside || (focused && (focused == _root || focused->is_ancestor(*_root)));
  // A row id already set by _choose() wins; otherwise the focused widget's name is kept to find
  // its successor.
  if (focused && hadFocus && _focusId.empty()) _focusId = focused->get_name();
  _focusInside = false;
  for (auto* child : _content->get_children()) _content->remove(*child);  // managed: deleted
  // Both pointed at widgets just deleted. _place() tests _scroll, which stays null while the menu
  // is collapsed.
  _rows = nullptr;
  _scroll = nullptr;
  auto ctx = _content->get_style_context();
  std::string title = _title();
  if (!_dock->expanded()) {
    ctx->remove_class("expanded");
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_name("control-menu-button");
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_image(*icon("emblem-system-symbolic", 22));
    button->set_size_request(int(_dock->params().buttonSize), int(_dock->params().buttonSize));
    button->get_accessible()->set_name(title);
    _connectHandle(*button);
    button->signal_clicked().connect([this] {
      // The click that ends a drag is swallowed, so dropping the button does not open the menu.
      if (_dragged) {
        _dragged = false;
        return;
      }
      _focusInside = true;
      _toggleMenu();
    });
    _content->pack_start(*button, Gtk::PACK_SHRINK);
    _content->show_all();
    if (hadFocus) button->grab_focus();
    _focusId.clear();
    return;
  }
  ctx->add_class("expanded");
  auto l10n = orvik_i18n::AppLocalizations::of(*_root);
  auto* handle = Gtk::make_managed<Gtk::EventBox>();
  handle->set_name("control-menu-header");
  handle->set_visible_window(false);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->set_size_request(-1, int(_dock->params().buttonSize));
  auto* gear = icon("emblem-system-symbolic", 18);
  gear->set_margin_start(8);
  header->pack_start(*gear, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->set_name("control-menu-title");
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  header->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* collapse = Gtk::make_managed<Gtk::Button>();
  collapse->set_name("control-menu-collapse");
  collapse->set_relief(Gtk::RELIEF_NONE);
  collapse->set_image(*icon("list-remove-symbolic", 16));
  collapse->set_size_request(32, 32);
  collapse->set_valign(Gtk::ALIGN_CENTER);
  collapse->set_tooltip_text(l10n ? l10n->collapseMenu() : "Collapse Menu");
  collapse->signal_clicked().connect([this] {
    _focusInside = true;
    _toggleMenu();
  });
  header->pack_end(*collapse, Gtk::PACK_SHRINK);
  handle->add(*header);
  _connectHandle(*handle);
  _content->pack_start(*handle, Gtk::PACK_SHRINK);

  _scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  _scroll->set_name("control-menu-rows");
  _scroll->set_kinetic_scrolling(false);
  _scroll->set_overlay_scrolling(true);
  _rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  _scroll->add(*_rows);
  _content->pack_start(*_scroll, Gtk::PACK_EXPAND_WIDGET);
  _buildRows();
  _content->show_all();
  if (hadFocus) {
    Gtk::Widget* target = nullptr;
    if (!_focusId.empty())
      for (auto* row : _rows->get_children())
        if (row->get_name() == _focusId) target = row;
    // The first row takes the focus when no row has the remembered name, as after opening from the
    // button, whose name is no row's.
    if (!target && !_rows->get_children().empty()) target = _rows->get_children().front();
    if (target) target->grab_focus();
  }
  _focusId.clear();
}

void HierarchicalFloatingMenu::_buildRows() {
  for (const auto& item : _items) {
    _rows->pack_start(*_buildMenuItem(item), Gtk::PACK_SHRINK);
    if (_dock->expandedSubmenuId() == item.id)
      for (const auto& child : item.children) _rows->pack_start(*_buildChildMenuItem(child), Gtk::PACK_SHRINK);
  }
}

Gtk::Widget* HierarchicalFloatingMenu::_buildMenuItem(const HierarchicalMenuItem& item) {
  auto* row = Gtk::make_managed<Gtk::Button>();
  row->set_name("menu-item-" + item.id);
  row->set_relief(Gtk::RELIEF_NONE);
  row->set_size_request(-1, int(MenuDock::kRowHeight));
  row->get_style_context()->add_class("menu-row");
  if (item.isActive) row->get_style_context()->add_class("active");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* image = icon(item.icon, 18);
  image->set_opacity(item.isActive ? 1.0 : 0.7);
  box->pack_start(*image, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>(item.label);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  // An entry with children shows an arrow and no check mark, even when active; the mark is for
  // active plain actions.
  if (!item.children.empty()) {
    bool open = _dock->expandedSubmenuId() == item.id;
    box->pack_end(*icon(open ? "pan-up-symbolic" : "pan-down-symbolic", 16), Gtk::PACK_SHRINK);
  } else if (item.isActive && item.type == MenuItemType::action) {
    auto* check = icon("object-select-symbolic", 16);
    check->set_name("menu-check-" + item.id);
    box->pack_end(*check, Gtk::PACK_SHRINK);
  }
  row->add(*box);
  // The row keeps its own copy of the entry, because rebuild() replaces _items while the old rows
  // still stand and can be clicked.
  row->signal_clicked().connect([this, item] { _choose(item); });
  return row;
}

Gtk::Widget* HierarchicalFloatingMenu::_buildChildMenuItem(const HierarchicalMenuItem& item) {
  auto* row = Gtk::make_managed<Gtk::Button>();
  row->set_name("menu-child-" + item.id);
  row->set_relief(Gtk::RELIEF_NONE);
  row->set_size_request(-1, int(MenuDock::kRowHeight));
  row->get_style_context()->add_class("menu-child");
  if (item.isActive) row->get_style_context()->add_class("active");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  box->set_margin_start(28);
  auto* radio = Gtk::make_managed<Gtk::Label>(item.isActive ? "●" : "○");
  // Only the CJK faces have these marks: drawn bold, they alone would map
  // the bold face's megabytes.
  radio->get_style_context()->add_class("menu-radio");
  if (!item.isActive) radio->get_style_context()->add_class("radio-off");
  box->pack_start(*radio, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>(item.label);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  row->add(*box);
  row->signal_clicked().connect([this, item] {
    // Only one level is drawn: a child is an action or nothing.
    if (item.type != MenuItemType::action || item.action.empty()) return;
    _choose(item);
  });
  return row;
}

// An entry with children only opens or closes its submenu and keeps the focus on its row. Any
// other entry runs its action and then closes the panel; one without an action does nothing.
void HierarchicalFloatingMenu::_choose(const HierarchicalMenuItem& item) {
  _focusInside = true;
  if (!item.children.empty()) {
    _dock->toggleSubmenu(item.id);
    _focusId = "menu-item-" + item.id;
    _later();
    return;
  }
  if (item.type != MenuItemType::action || item.action.empty() || !_actions) return;
  // A target travels as a string variant, the type the special key action was added with; the
  // other actions added here take no parameter.
  if (item.actionTarget)
    _actions->activate_action(item.action, Glib::Variant<Glib::ustring>::create(*item.actionTarget));
  else
    _actions->activate_action(item.action);
  // The action may have led to rebuild() hiding the menu, which has already put a fresh collapsed
  // dock in place.
  if (!_shown) return;  // the action took the menu away
  _dock->closeAfterChoice();
  _later();
}

void HierarchicalFloatingMenu::_toggleMenu() {
  _dock->toggle();
  _later();
}

void HierarchicalFloatingMenu::_place() {
  if (!_root) return;
  _root->set_margin_start(int(std::lround(_dock->left())));
  _root->set_margin_top(int(std::lround(_dock->top())));
  // Ten rows need 60 + 10 * 44 + 8 = 508. With top 100 and margin 10, a page 1080 high leaves room
  // for 970, so all rows show; a page 500 high leaves 390, so the panel is cut to that and the
  // rows scroll.
  int rows = _rowCount();
  _content->set_size_request(int(_dock->width()), int(_dock->height(rows)));
  if (_scroll)
    _scroll->set_policy(Gtk::POLICY_NEVER, _dock->scrolls(rows) ? Gtk::POLICY_AUTOMATIC : Gtk::POLICY_NEVER);
}

void HierarchicalFloatingMenu::_updatePageSize() {
  auto* parent = _root ? _root->get_parent() : nullptr;
  if (!parent) return;
  int w = parent->get_allocated_width(), h = parent->get_allocated_height();
  // GTK reports a size of 1 by 1 before the first layout; taking it would pull the box into the
  // corner.
  if (w <= 1 || h <= 1) return;  // not laid out yet
  // The first reading only replaces the dock's assumed page size and leaves the position alone.
  // Later ones pull the box inside: a button docked right at 1850 on a page 1920 wide goes to 800
  // - 60 - 10 = 730 when the page shrinks to 800. An unchanged size places nothing, so the
  // allocation caused by _place() does not start another round.
  if (!_measured) {
    _measured = true;
    _dock->setPageSize(w, h);
    _place();
  } else if (_dock->updatePageSize(w, h)) {
    _place();
  }
}

}  // namespace orvik_webrtc
