#pragma once
// One overlay of the session screen (control menu, keyboards, panels,
// statistics window): given the session state to read and the screen's
// action group to call, it makes its widget, which the body lays above the
// video in the order of the screen's layers. An overlay that makes no
// widget (nullptr) takes no place.

#include <giomm/simpleactiongroup.h>
#include <gtkmm/widget.h>

namespace orvik_webrtc {

class ReruvozovidRemotePageContentState;

class SessionOverlay {
 public:
  SessionOverlay(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions)
      : _state(state), _actions(std::move(actions)) {}
  virtual ~SessionOverlay() = default;

  // A managed widget, or nullptr.
  virtual Gtk::Widget* build() = 0;
  // The state changed: show, hide or redraw.
  virtual void rebuild() {}

 protected:
  ReruvozovidRemotePageContentState& _state;
  Glib::RefPtr<Gio::SimpleActionGroup> _actions;
};

}  // namespace orvik_webrtc
