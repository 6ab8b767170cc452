#pragma once
// Keyboard roles of a screen's or a dialog's controls.
//
// A screen or dialog names the control that takes the focus when it appears
// (its first field, or its main button) and, in a dialog, the control that
// closes or cancels it ("×", Cancel):
//
//   toolkit::setDefaultFocus(*nicknameField);
//   toolkit::setCancelControl(*closeButton);  // Escape does what it does
//
// The modal layer focuses a dialog's default control when the dialog opens
// and turns Escape into a click of its cancel control; a navigator focuses
// its page's default control when the page is shown and the keyboard focus
// is nowhere a user can see.

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

namespace toolkit {

// Marks (or unmarks) control as the one focused when its screen or dialog
// appears. Several may be marked: the first one shown and sensitive wins.
void setDefaultFocus(Gtk::Widget& control, bool isDefault = true);
bool isDefaultFocus(const Gtk::Widget& control);

// Marks control as its dialog's close or cancel control.
void setCancelControl(Gtk::Widget& control, bool isCancel = true);
bool isCancelControl(const Gtk::Widget& control);

// The shown, sensitive control marked as default at or below root, or nullptr.
Gtk::Widget* findDefaultFocus(Gtk::Widget& root);
// The shown, sensitive cancel control at or below root, or nullptr.
Gtk::Widget* findCancelControl(Gtk::Widget& root);

// Gives the keyboard focus to the default control at or below root, else to
// the first focusable control below it that is not a cancel control, else
// to the first focusable one at all. A text field keeps what it holds
// unselected. False when nothing below root can take the focus.
bool focusDefault(Gtk::Widget& root);

// Marks w as a widget that holds the keyboard focus only as a place keeper
// (the client view, until its screen is built): a screen shown below it
// takes the focus from it.
void setFocusPlaceKeeper(Gtk::Widget& w);

// True when the keyboard focus of window is nowhere a user can see: no
// focused widget, one that is not drawn, or a place keeper.
bool focusIsLost(const Gtk::Window& window);

}  // namespace toolkit
