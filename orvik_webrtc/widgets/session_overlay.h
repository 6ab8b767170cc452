#pragma once
// One overlay of the session screen (control menu, keyboards, panels,
// statistics window): given the session state to read and the screen's
// action group to call, it makes its widget, which the body lays above the
// video in the order of the screen's layers. An overlay that makes no
// widget (nullptr) takes no place.

#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <string>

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

// What a panel overlay shows: it ends its work (subscriptions, callbacks into
// the session) in shutDown, before the widget itself goes.
class SessionPanelView : public Gtk::EventBox {
 public:
  virtual void shutDown() = 0;

 protected:
  // The box's share of the page, in percent, and its largest size.
  struct BoxFit {
    int widthPercent, heightPercent, maxWidth, maxHeight;
  };
  // Makes this view the backdrop over the whole page, with a box centred on
  // it that keeps to fit as the page changes size. A tap on the backdrop and
  // Escape call onClose; taps inside the box stay in the box. Answers the
  // box, for the panel's content.
  Gtk::EventBox* _buildBackdrop(const std::string& name, const std::string& backdropClass, const std::string& boxName,
                                const std::string& boxClass, BoxFit fit, std::function<void()> onClose);

 private:
  void _fitBox(int width, int height);

  Gtk::EventBox* _panelBox = nullptr;
  BoxFit _fit{};
  std::shared_ptr<int> _backdropAlive = std::make_shared<int>(0);  // for idle callbacks
};

// An overlay that holds one panel view in a layer of its own while the state
// wants the panel, and none otherwise. A view that is dropped is shut down at
// once and deleted when the loop is idle, since it may be dropped from inside
// one of its own handlers; a layer destroyed with the screen shuts its view
// down first.
class PanelOverlay : public SessionOverlay {
 public:
  PanelOverlay(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions,
               std::string layerName)
      : SessionOverlay(state, std::move(actions)), _layerName(std::move(layerName)) {}
  ~PanelOverlay() override;
  Gtk::Widget* build() final;
  void rebuild() final;

 protected:
  virtual bool wanted() const = 0;
  // A new view (not managed: the overlay deletes it), or nullptr when it
  // cannot be had now.
  virtual SessionPanelView* makeView() = 0;
  // Where the view goes, to look up the session's services from.
  Gtk::Widget& layer() { return *_layer; }

 private:
  void _dropView();
  std::string _layerName;
  Gtk::Box* _layer = nullptr;
  SessionPanelView* _view = nullptr;
};

}  // namespace orvik_webrtc
