/*
 * Keeps a panel view in a layer of its own while it is wanted, and gives such views a backdrop
 * with a centred box. build() must run first, since it makes the layer; rebuild() then compares
 * wanted() with the view at hand and makes or drops one. A dropped view is shut down, taken out of
 * the layer and deleted later from the idle loop.
 */
#include "orvik_webrtc/widgets/session_overlay.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>

#include <algorithm>

namespace orvik_webrtc {

// The layer's destroy handler clears _view, so a view already shut down there is not shut down
// again.
PanelOverlay::~PanelOverlay() {
  if (_view) _view->shutDown();
}

Gtk::Widget* PanelOverlay::build() {
  _layer = Gtk::make_managed<Gtk::Box>();
  _layer->set_name(_layerName);
  // Otherwise a show_all on a parent would reveal the empty layer.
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
  // Cleared first, so that a rebuild() reached from shutDown() does not drop the same view twice.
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
  // The layer stays hidden, and the next rebuild() tries again.
  if (!_view) return;
  _layer->pack_start(*_view, Gtk::PACK_EXPAND_WIDGET);
  _layer->show();
}

Gtk::EventBox* SessionPanelView::_buildBackdrop(const std::string& name, const std::string& backdropClass,
                                                const std::string& boxName, const std::string& boxClass, BoxFit fit,
                                                std::function<void()> onClose) {
  _fit = fit;
  set_name(name);
  get_style_context()->add_class(backdropClass);
  set_hexpand(true);
  set_vexpand(true);
  signal_button_press_event().connect([](GdkEventButton*) { return true; });
  // Closing waits for the release of button 1; other buttons are swallowed without effect.
  signal_button_release_event().connect([onClose](GdkEventButton* e) {
    if (e->button == 1 && onClose) onClose();
    return true;
  });
  signal_key_press_event().connect([onClose](GdkEventKey* e) {
    if (e->keyval != GDK_KEY_Escape) return false;
    if (onClose) onClose();
    return true;
  });
  signal_size_allocate().connect([this](Gtk::Allocation& a) { _fitBox(a.get_width(), a.get_height()); });

  _panelBox = Gtk::make_managed<Gtk::EventBox>();
  _panelBox->set_name(boxName);
  _panelBox->get_style_context()->add_class(boxClass);
  _panelBox->set_halign(Gtk::ALIGN_CENTER);
  _panelBox->set_valign(Gtk::ALIGN_CENTER);
  // Taps inside the box never reach the backdrop.
  _panelBox->signal_button_press_event().connect([](GdkEventButton*) { return true; });
  _panelBox->signal_button_release_event().connect([](GdkEventButton*) { return true; });
  add(*_panelBox);
  return _panelBox;
}

// With 80 percent and a maximum of 600, a page 1000 wide gives 600 and one 500 wide gives 400.
void SessionPanelView::_fitBox(int width, int height) {
  const int w = std::min(_fit.maxWidth, width * _fit.widthPercent / 100);
  const int h = std::min(_fit.maxHeight, height * _fit.heightPercent / 100);
  int cw = 0, ch = 0;
  _panelBox->get_size_request(cw, ch);
  // Stops the cycle: the allocation that follows a new size request ends here.
  if (cw == w && ch == h) return;
  // Not inside this allocation: a new size request queues another.
  Glib::signal_idle().connect_once([this, w, h, alive = std::weak_ptr<int>(_backdropAlive)] {
    // The view may be deleted before the callback runs; the expired pointer then keeps it from
    // touching the box.
    if (!alive.expired()) _panelBox->set_size_request(w, h);
  });
}

}  // namespace orvik_webrtc
