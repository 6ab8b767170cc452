#pragma once
// The floating menu's place and shape, apart from the widget: dragging,
// docking to the nearer side edge, opening towards the page's middle, the
// panel's height and keeping the box inside a page that changes size.
// Positions are in page coordinates, x measured from the page's start edge.

#include <optional>
#include <string>

namespace orvik_webrtc {

struct MenuGeometryParams {
  double initialTop = 100;
  double initialLeft = 20;
  double buttonSize = 60;
  double edgeMargin = 10;
};

class MenuDock {
 public:
  static constexpr double kPanelWidth = 240;
  static constexpr double kRowHeight = 44;
  static constexpr double kInnerMargin = 6;
  static constexpr double kExtraHeight = 8;
  static constexpr double kMinExtraHeight = 100;

  explicit MenuDock(MenuGeometryParams params = {});

  double top() const { return _top; }
  double left() const { return _left; }
  double leftBeforeExpand() const { return _leftBeforeExpand; }
  bool expanded() const { return _isExpanded; }
  const std::optional<std::string>& expandedSubmenuId() const { return _expandedSubmenuId; }
  double pageWidth() const { return _pageWidth; }
  double pageHeight() const { return _pageHeight; }
  const MenuGeometryParams& params() const { return _p; }

  // Width of the box: the panel's while open, the button's while collapsed.
  double width() const { return _isExpanded ? kPanelWidth : _p.buttonSize; }
  // Header and rows (child rows included) of an open panel.
  double contentHeight(int rows) const;
  // The open panel's height: at least the minimum, at most the room below
  // its top; collapsed, the button's size.
  double height(int rows) const;
  bool scrolls(int rows) const { return _isExpanded && contentHeight(rows) > height(rows); }

  // The button's tap and the header's collapse button.
  void toggle();
  // A row with children: opens it (closing any other) or closes it again.
  void toggleSubmenu(const std::string& id);
  // An action row or child was chosen: the panel closes as by toggle().
  void closeAfterChoice();

  void pointerDown(double x, double y);
  void pointerMove(double x, double y);
  void pointerUp();

  // The first reading of the page's size.
  void setPageSize(double width, double height);
  // A reading after a frame; true when the size changed (and the box was
  // pulled back inside it).
  bool updatePageSize(double width, double height);

 private:
  void adjustMenuPosition();
  void forceDock();

  MenuGeometryParams _p;
  double _top, _left, _leftBeforeExpand;
  double _dragOffsetX = 0, _dragOffsetY = 0;
  bool _isExpanded = false;
  std::optional<std::string> _expandedSubmenuId;
  double _pageWidth = 1920, _pageHeight = 1080;
};

}  // namespace orvik_webrtc
