#include "orvik_webrtc/widgets/window_back_buffer.h"

#include <gdk/gdkx.h>

#include <cmath>
#include <utility>
#include <vector>

namespace orvik_webrtc {

namespace {

constexpr const char* kOpaqueMargins = "orvik-opaque-margins";
constexpr const char* kBackBuffer = "orvik-window-back-buffer";

// Where w paints, in the toplevel's coordinates; empty when it is not shown.
cairo_rectangle_int_t paintedIn(GtkWidget* w, GtkWidget* toplevel) {
  cairo_rectangle_int_t none{0, 0, 0, 0};
  int x = 0, y = 0;
  if (!gtk_widget_is_drawable(w) || !gtk_widget_translate_coordinates(w, toplevel, 0, 0, &x, &y)) return none;
  auto* part = dynamic_cast<PaintsPartOfItself*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(w)));
  if (part) {
    auto area = part->paintedArea();
    if (!area) return none;
    return {x + area->get_x(), y + area->get_y(), area->get_width(), area->get_height()};
  }
  // Its clip: what it draws beyond its allocation (a shadow) included.
  GtkAllocation allocation, clip;
  gtk_widget_get_allocation(w, &allocation);
  gtk_widget_get_clip(w, &clip);
  return {x + clip.x - allocation.x, y + clip.y - allocation.y, clip.width, clip.height};
}

cairo_region_t* clipOf(cairo_t* cr, int width, int height) {
  cairo_rectangle_list_t* rects = cairo_copy_clip_rectangle_list(cr);
  cairo_region_t* region = cairo_region_create();
  if (rects->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < rects->num_rectangles; ++i) {
      const cairo_rectangle_t& r = rects->rectangles[i];
      const int x = static_cast<int>(std::floor(r.x)), y = static_cast<int>(std::floor(r.y));
      cairo_rectangle_int_t ri{x, y, static_cast<int>(std::ceil(r.x + r.width)) - x,
                               static_cast<int>(std::ceil(r.y + r.height)) - y};
      cairo_region_union_rectangle(region, &ri);
    }
  } else {
    cairo_rectangle_int_t all{0, 0, width, height};
    cairo_region_union_rectangle(region, &all);
  }
  cairo_rectangle_list_destroy(rects);
  return region;
}

}  // namespace

void paintsOpaque(Gtk::Widget& layer, OpaqueMargins margins) {
  g_object_set_data_full(G_OBJECT(layer.gobj()), kOpaqueMargins, new OpaqueMargins(margins),
                         [](gpointer m) { delete static_cast<OpaqueMargins*>(m); });
}

WindowBackBuffer::WindowBackBuffer(Gtk::Widget& toplevel, Gtk::Widget& picture)
    : _toplevel(toplevel.gobj()), _picture(picture.gobj()) {}

WindowBackBuffer::~WindowBackBuffer() { setOn(false); }

void WindowBackBuffer::setOn(bool on) {
  if (on == this->on()) return;
  if (on) {
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(_toplevel))) return;
    _handler = g_signal_connect(_toplevel, "draw", G_CALLBACK(onDraw), this);
    _unrealize = g_signal_connect_swapped(_toplevel, "unrealize", G_CALLBACK(+[](gpointer self) {
                                            static_cast<WindowBackBuffer*>(self)->drop();
                                            static_cast<WindowBackBuffer*>(self)->unwatchWindow();
                                          }),
                                          this);
    _pictureRealize = g_signal_connect_swapped(_picture, "realize", G_CALLBACK(+[](gpointer self) {
                                                 static_cast<WindowBackBuffer*>(self)->watchPicture();
                                               }),
                                               this);
    _pictureUnrealize = g_signal_connect_swapped(_picture, "unrealize", G_CALLBACK(+[](gpointer self) {
                                                   static_cast<WindowBackBuffer*>(self)->unwatchPicture();
                                                 }),
                                                 this);
    watchPicture();
    watchWindow();
  } else {
    g_signal_handler_disconnect(_toplevel, _handler);
    g_signal_handler_disconnect(_toplevel, _unrealize);
    g_signal_handler_disconnect(_picture, _pictureRealize);
    g_signal_handler_disconnect(_picture, _pictureUnrealize);
    _handler = _unrealize = _pictureRealize = _pictureUnrealize = 0;
    unwatchPicture();
    unwatchWindow();
    drop();
  }
  // GTK's own switch: off, a window's drawing gets a context on the window
  // itself, which draw() splits; on, GDK buffers it again.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_set_double_buffered(_toplevel, !on);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_queue_draw(_toplevel);
}

namespace {

// Holds window, with handler told of what is invalidated in it; self is
// found again from the window.
GdkWindow* watch(GdkWindow* window, GdkWindowInvalidateHandlerFunc handler, WindowBackBuffer* self) {
  g_object_set_data(G_OBJECT(window), kBackBuffer, self);
  gdk_window_set_invalidate_handler(window, handler);
  return GDK_WINDOW(g_object_ref(window));
}

void unwatch(GdkWindow*& window) {
  if (!window) return;
  gdk_window_set_invalidate_handler(window, nullptr);
  g_object_set_data(G_OBJECT(window), kBackBuffer, nullptr);
  g_object_unref(window);
  window = nullptr;
}

WindowBackBuffer* watcherOf(GdkWindow* window) {
  return static_cast<WindowBackBuffer*>(g_object_get_data(G_OBJECT(window), kBackBuffer));
}

}  // namespace

void WindowBackBuffer::watchPicture() {
  unwatchPicture();
  GdkWindow* window = gtk_widget_get_window(_picture);
  if (!gtk_widget_get_has_window(_picture) || !window || window == gtk_widget_get_window(_toplevel)) return;
  _pictureWindow = watch(window, &WindowBackBuffer::onPictureInvalidated, this);
}

void WindowBackBuffer::unwatchPicture() { unwatch(_pictureWindow); }

void WindowBackBuffer::watchWindow() {
  if (GdkWindow* window = gtk_widget_get_window(_toplevel))
    _window = watch(window, &WindowBackBuffer::onWindowInvalidated, this);
}

void WindowBackBuffer::unwatchWindow() {
  unwatch(_window);
  if (_damage) cairo_region_destroy(_damage);
  _damage = nullptr;
}

// Everything the window is to redraw passes here, in its coordinates: what
// its widgets invalidate and what the X server exposes.
void WindowBackBuffer::onWindowInvalidated(GdkWindow* window, cairo_region_t* region) {
  WindowBackBuffer* self = watcherOf(window);
  if (!self) return;
  if (self->_damage)
    cairo_region_union(self->_damage, region);
  else
    self->_damage = cairo_region_copy(region);
}

void WindowBackBuffer::drop() {
  if (_buffer) cairo_surface_destroy(_buffer);
  _buffer = nullptr;
  _width = _height = _scale = 0;
}

gboolean WindowBackBuffer::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  return static_cast<WindowBackBuffer*>(self)->draw(cr);
}

template <class F>
void WindowBackBuffer::forEachLayerOver(F f) const {
  GtkWidget* child = _picture;
  for (GtkWidget* parent = gtk_widget_get_parent(child); parent; child = parent, parent = gtk_widget_get_parent(parent)) {
    if (!GTK_IS_OVERLAY(parent)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(parent));  // the main child first, then in order
    bool above = false;
    for (GList* l = children; l; l = l->next) {
      auto* sibling = static_cast<GtkWidget*>(l->data);
      if (above) f(sibling);
      if (sibling == child) above = true;
    }
    g_list_free(children);
  }
}

cairo_region_t* WindowBackBuffer::pictureAlone() const {
  cairo_rectangle_int_t whole = paintedIn(_picture, _toplevel);
  cairo_region_t* alone = cairo_region_create_rectangle(&whole);
  // Every overlay the picture is in draws its later children over it.
  forEachLayerOver([&](GtkWidget* layer) {
    cairo_rectangle_int_t over = paintedIn(layer, _toplevel);
    cairo_region_subtract_rectangle(alone, &over);
  });
  return alone;
}

void WindowBackBuffer::onPictureInvalidated(GdkWindow* window, cairo_region_t* region) {
  if (WindowBackBuffer* self = watcherOf(window)) self->leaveOpaqueLayersAlone(region);
}

namespace {

// Where a shown layer that says it paints opaque does so, in the
// coordinates of `in`; false for any other layer.
bool opaqueInside(GtkWidget* layer, GtkWidget* in, cairo_rectangle_int_t* inside, int* x = nullptr, int* y = nullptr) {
  auto* margins = static_cast<const OpaqueMargins*>(g_object_get_data(G_OBJECT(layer), kOpaqueMargins));
  int lx = 0, ly = 0;
  if (!margins || !gtk_widget_is_drawable(layer) || !gtk_widget_translate_coordinates(layer, in, 0, 0, &lx, &ly))
    return false;
  const int width = gtk_widget_get_allocated_width(layer) - margins->left - margins->right,
            height = gtk_widget_get_allocated_height(layer) - margins->top - margins->bottom;
  if (width <= 0 || height <= 0) return false;
  *inside = {lx + margins->left, ly + margins->top, width, height};
  if (x) *x = lx;
  if (y) *y = ly;
  return true;
}

}  // namespace

// region: what the picture invalidates, in its window's coordinates, which
// are its own.
void WindowBackBuffer::leaveOpaqueLayersAlone(cairo_region_t* region) const {
  forEachLayerOver([&](GtkWidget* layer) {
    cairo_rectangle_int_t inside;
    if (opaqueInside(layer, _picture, &inside)) cairo_region_subtract_rectangle(region, &inside);
  });
}

void WindowBackBuffer::drawOpaqueLayersAlone(cairo_t* cr, cairo_region_t* area) {
  std::vector<GtkWidget*> layers;  // bottom to top
  forEachLayerOver([&](GtkWidget* layer) { layers.push_back(layer); });
  for (size_t i = 0; i < layers.size() && !cairo_region_is_empty(area); ++i) {
    GtkWidget* layer = layers[i];
    cairo_rectangle_int_t inside;
    int x = 0, y = 0;
    if (!opaqueInside(layer, _toplevel, &inside, &x, &y)) continue;
    cairo_region_t* alone = cairo_region_create_rectangle(&inside);
    // Moved partly off its overlay, it shows only within it.
    int px = 0, py = 0;
    GtkWidget* overlay = gtk_widget_get_parent(layer);
    if (overlay && gtk_widget_translate_coordinates(overlay, _toplevel, 0, 0, &px, &py)) {
      cairo_rectangle_int_t within{px, py, gtk_widget_get_allocated_width(overlay),
                                   gtk_widget_get_allocated_height(overlay)};
      cairo_region_intersect_rectangle(alone, &within);
    }
    for (size_t j = i + 1; j < layers.size(); ++j) {
      cairo_rectangle_int_t over = paintedIn(layers[j], _toplevel);
      cairo_region_subtract_rectangle(alone, &over);
    }
    cairo_region_intersect(alone, area);
    if (!cairo_region_is_empty(alone)) {
      cairo_save(cr);
      gdk_cairo_region(cr, alone);
      cairo_clip(cr);
      cairo_translate(cr, x, y);
      gtk_widget_draw(layer, cr);
      cairo_restore(cr);
      cairo_region_subtract(area, alone);
    }
    cairo_region_destroy(alone);
  }
}

bool WindowBackBuffer::draw(cairo_t* cr) {
  // Our own calls below: the window draws itself and everything in it.
  if (_drawing) return false;
  GdkWindow* window = gtk_widget_get_window(_toplevel);
  if (!window || !gtk_cairo_should_draw_window(cr, window)) return false;
  // Realized again: from its next drawing on, what it is told.
  if (window != _window) {
    unwatchWindow();
    watchWindow();
  }
  const int width = gtk_widget_get_allocated_width(_toplevel), height = gtk_widget_get_allocated_height(_toplevel);
  if (width <= 0 || height <= 0) return false;
  // Not double-buffered, the window's context is not clipped to what is to
  // be redrawn: that is what the window was told to redraw since its last
  // drawing. Told nothing (a drawing GDK was not asked for), all of it.
  cairo_region_t* asked = clipOf(cr, width, height);
  if (cairo_region_t* damage = std::exchange(_damage, nullptr)) {
    cairo_region_intersect(asked, damage);
    cairo_region_destroy(damage);
  }
  cairo_region_t* direct = pictureAlone();
  cairo_region_intersect(direct, asked);
  cairo_region_subtract(asked, direct);
  if (!cairo_region_is_empty(direct)) {
    // Nothing but the picture paints here, and it paints every pixel.
    cairo_save(cr);
    gdk_cairo_region(cr, direct);
    cairo_clip(cr);
    _drawing = true;
    gtk_widget_draw(_toplevel, cr);
    _drawing = false;
    cairo_restore(cr);
  }
  drawOpaqueLayersAlone(cr, asked);
  if (!cairo_region_is_empty(asked)) drawBuffered(cr, window, width, height, asked);
  cairo_region_destroy(direct);
  cairo_region_destroy(asked);
  return true;
}

void WindowBackBuffer::drawBuffered(cairo_t* cr, GdkWindow* window, int width, int height,
                                    const cairo_region_t* area) {
  const int scale = gtk_widget_get_scale_factor(_toplevel);
  if (!_buffer || width != _width || height != _height || scale != _scale) {
    drop();
    _buffer = gdk_window_create_similar_surface(window, cairo_surface_get_content(cairo_get_target(cr)), width,
                                                height);
    _width = width;
    _height = height;
    _scale = scale;
  }
  cairo_t* into = cairo_create(_buffer);
  gdk_cairo_region(into, area);
  cairo_clip(into);
  // A fresh buffer of GDK's starts transparent; what is drawn with
  // translucency must not pile up over its last drawing.
  cairo_set_operator(into, CAIRO_OPERATOR_CLEAR);
  cairo_paint(into);
  cairo_set_operator(into, CAIRO_OPERATOR_OVER);
  _drawing = true;
  gtk_widget_draw(_toplevel, into);
  _drawing = false;
  cairo_destroy(into);
  cairo_save(cr);
  gdk_cairo_region(cr, area);
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, _buffer, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace orvik_webrtc
