#include "orvik_webrtc/widgets/session_overlay.h"

#include <glibmm/main.h>

namespace orvik_webrtc {

PanelOverlay::~PanelOverlay() {
  if (_view) _view->shutDown();
}

Gtk::Widget* PanelOverlay::build() {
  _layer = Gtk::make_managed<Gtk::Box>();
  _layer->set_name(_layerName);
  _layer->set_no_show_all(true);
  _layer->hide();
  g_signal_connect(_layer->gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<PanelOverlay*>(self);
                     if (me->_view) me->_view->shutDown();
                     me->_view = nullptr;
                     me->_layer = nullptr;
                   }),
                   this);
  return _layer;
}

void PanelOverlay::_dropView() {
  if (!_view) return;
  auto* view = _view;
  _view = nullptr;
  view->shutDown();
  _layer->remove(*view);
  // Possibly inside one of its own handlers: the widget goes once they return.
  Glib::signal_idle().connect_once([view] { delete view; });
}

void PanelOverlay::rebuild() {
  if (!_layer) return;
  const bool present = wanted();
  if (present == (_view != nullptr)) return;
  if (!present) {
    _dropView();
    _layer->hide();
    return;
  }
  _view = makeView();
  if (!_view) return;
  _layer->pack_start(*_view, Gtk::PACK_EXPAND_WIDGET);
  _layer->show();
}

}  // namespace orvik_webrtc
