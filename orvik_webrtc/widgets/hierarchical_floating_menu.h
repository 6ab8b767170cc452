#pragma once
// The floating control menu: shown while _showMenu and the session is fully
// ready. A round button over the video that can be dragged and docks to the
// nearer side edge; a tap (or Enter) opens it into a panel of the entries
// with one level of accordion submenus. Escape closes the panel. Choosing an
// entry activates its action of the screen's "session" group.
//
// The place and shape come from MenuDock, the entries from buildMenuItems;
// this class only draws them and forwards the pointer.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/widgets/control_menu_model.h"
#include "orvik_webrtc/widgets/menu_dock.h"
#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class HierarchicalFloatingMenu : public SessionOverlay {
 public:
  HierarchicalFloatingMenu(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions);
  ~HierarchicalFloatingMenu() override;

  Gtk::Widget* build() override;
  void rebuild() override;

  // For tests: the geometry in force and the entries last drawn.
  const MenuDock& dock() const { return *_dock; }
  const std::vector<HierarchicalMenuItem>& items() const { return _items; }

 private:
  // Adds the actions the entries run that the screen does not have yet.
  void _installActions();
  void _buildUnifiedPanel();
  void _buildRows();
  Gtk::Widget* _buildMenuItem(const HierarchicalMenuItem& item);
  Gtk::Widget* _buildChildMenuItem(const HierarchicalMenuItem& item);
  void _choose(const HierarchicalMenuItem& item);
  void _toggleMenu();
  void _place();
  void _updatePageSize();
  void _later();
  int _rowCount() const;
  double _logicalX(double xRoot) const;
  void _connectHandle(Gtk::Widget& handle);
  std::string _title() const;

  std::unique_ptr<MenuDock> _dock;
  std::vector<HierarchicalMenuItem> _items;
  bool _shown = false;
  bool _measured = false;
  bool _focusInside = false;
  std::string _focusId;

  Gtk::EventBox* _root = nullptr;
  Gtk::Box* _content = nullptr;
  Gtk::Box* _rows = nullptr;
  Gtk::ScrolledWindow* _scroll = nullptr;

  bool _pressed = false;
  bool _dragged = false;
  double _pressX = 0, _pressY = 0;

  sigc::connection _hierarchyWatch;
  sigc::connection _parentAllocation;
  sigc::connection _pending;
  sigc::connection _pageCheck;
};

}  // namespace orvik_webrtc
