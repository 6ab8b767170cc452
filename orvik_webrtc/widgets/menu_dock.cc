#include "orvik_webrtc/widgets/menu_dock.h"

#include <algorithm>

namespace orvik_webrtc {

namespace {
// Unlike std::clamp, never undefined on a page too small for the box: the
// low bound wins, so the box stays reachable at the start edge.
double clampTo(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }
}  // namespace

MenuDock::MenuDock(MenuGeometryParams params)
    : _p(params), _top(params.initialTop), _left(params.initialLeft), _leftBeforeExpand(params.initialLeft) {}

double MenuDock::contentHeight(int rows) const { return _p.buttonSize + rows * kRowHeight + kExtraHeight; }

double MenuDock::height(int rows) const {
  if (!_isExpanded) return _p.buttonSize;
  double h = std::max(contentHeight(rows), _p.buttonSize + kMinExtraHeight);
  double room = _pageHeight - _top - _p.edgeMargin;
  // Too little room below (a button dragged low and opened): keep at least
  // the header and one row, so the panel still draws and responds.
  return std::max(std::min(h, room), _p.buttonSize + kRowHeight);
}

void MenuDock::toggle() {
  if (!_isExpanded) {
    _leftBeforeExpand = _left;
    _isExpanded = true;
    adjustMenuPosition();
  } else {
    _isExpanded = false;
    _expandedSubmenuId.reset();
    _left = _leftBeforeExpand;
    forceDock();
  }
}

void MenuDock::toggleSubmenu(const std::string& id) {
  if (_expandedSubmenuId == id)
    _expandedSubmenuId.reset();
  else
    _expandedSubmenuId = id;
}

void MenuDock::closeAfterChoice() {
  if (_isExpanded) toggle();
}

void MenuDock::adjustMenuPosition() {
  double candidate = _leftBeforeExpand + _p.buttonSize / 2 > _pageWidth / 2
                         ? _leftBeforeExpand + _p.buttonSize - kPanelWidth
                         : _leftBeforeExpand;
  _left = clampTo(candidate, _p.edgeMargin, _pageWidth - kPanelWidth - _p.edgeMargin);
}

void MenuDock::forceDock() {
  double centre = _left + _p.buttonSize / 2;
  _left = centre < _pageWidth / 2 ? _p.edgeMargin : _pageWidth - _p.buttonSize - _p.edgeMargin;
  _left = std::max(_left, _p.edgeMargin);
  _leftBeforeExpand = _left;
}

void MenuDock::pointerDown(double x, double y) {
  _dragOffsetY = y - _top;
  _dragOffsetX = x - _left;
}

void MenuDock::pointerMove(double x, double y) {
  _top = clampTo(y - _dragOffsetY, _p.edgeMargin, _pageHeight - _p.buttonSize - _p.edgeMargin);
  _left = clampTo(x - _dragOffsetX, _p.edgeMargin, _pageWidth - width() - _p.edgeMargin);
}

void MenuDock::pointerUp() {
  if (_isExpanded) return;  // an open panel stays where it was dropped
  _leftBeforeExpand = _left;
  forceDock();
}

void MenuDock::setPageSize(double width, double height) {
  _pageWidth = width;
  _pageHeight = height;
}

bool MenuDock::updatePageSize(double width, double height) {
  if (width == _pageWidth && height == _pageHeight) return false;
  _pageWidth = width;
  _pageHeight = height;
  _left = clampTo(_left, _p.edgeMargin, _pageWidth - _p.buttonSize - _p.edgeMargin);
  _top = clampTo(_top, _p.edgeMargin, _pageHeight - _p.buttonSize - _p.edgeMargin);
  return true;
}

}  // namespace orvik_webrtc
