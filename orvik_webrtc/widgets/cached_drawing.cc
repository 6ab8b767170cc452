#include "orvik_webrtc/widgets/cached_drawing.h"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <memory>

namespace orvik_webrtc {

namespace {

// What was invalidated in the widget's GdkWindow since the copy was made,
// kept on the window. GDK calls the handler for the window itself and not
// when only a window below it (the picture) is invalidated, so the copy
// stays good over new frames; a hovered key redraws that key alone.
constexpr const char* kStale = "orvik-drawn-copy-stale";

cairo_region_t* staleRegion(GdkWindow* window) {
  return static_cast<cairo_region_t*>(g_object_get_data(G_OBJECT(window), kStale));
}

void markStale(GdkWindow* window, cairo_region_t* region) {
  cairo_region_t* stale = staleRegion(window);
  if (!stale) {
    stale = cairo_region_create();
    g_object_set_data_full(G_OBJECT(window), kStale, stale, reinterpret_cast<GDestroyNotify>(cairo_region_destroy));
  }
  cairo_region_union(stale, region);
}

void clearStale(GdkWindow* window) {
  if (cairo_region_t* stale = staleRegion(window)) cairo_region_subtract(stale, stale);
}

// Drawn in our own memory, shown from the X server's: drawing rounded keys
// and text through the X server's render path kept the main loop waiting
// on its answers (a pressed key cost a few milliseconds), while a copy in
// our memory would cross the socket with every frame. So a change is
// drawn here and only its rectangles are sent on.
struct Copy {
  cairo_surface_t* image = nullptr;    // in our memory
  cairo_surface_t* surface = nullptr;  // the X server's, painted each frame
  int width = 0, height = 0, scale = 0;
  bool drawing = false;

  void drop() {
    if (surface) cairo_surface_destroy(surface);
    if (image) cairo_surface_destroy(image);
    surface = image = nullptr;
  }
  ~Copy() { drop(); }
};

}  // namespace

void drawFromCache(Gtk::Widget& widget) {
  auto copy = std::make_shared<Copy>();
  GtkWidget* w = widget.gobj();
  auto watch = [w, copy] {
    if (GdkWindow* window = gtk_widget_get_window(w)) {
      gdk_window_set_invalidate_handler(window, markStale);
      copy->drop();
    }
  };
  if (widget.get_realized()) watch();
  widget.signal_realize().connect(watch, true);
  widget.signal_unrealize().connect([copy] { copy->drop(); });
  widget.signal_draw().connect(
      [w, copy](const Cairo::RefPtr<Cairo::Context>& context) -> bool {
        // Our own call below: let the widget draw itself and its children.
        if (copy->drawing) return false;
        GdkWindow* window = gtk_widget_get_window(w);
        cairo_t* cr = context->cobj();
        if (!window || !gtk_cairo_should_draw_window(cr, window)) return false;
        int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
        int scale = gdk_window_get_scale_factor(window);
        if (width <= 0 || height <= 0) return false;
        bool whole = !copy->surface || width != copy->width || height != copy->height || scale != copy->scale;
        cairo_region_t* stale = staleRegion(window);
        if (!whole && (!stale || cairo_region_is_empty(stale))) {
          cairo_set_source_surface(cr, copy->surface, 0, 0);
          cairo_paint(cr);
          return true;
        }
        if (whole) {
          copy->drop();
          copy->surface = gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, width, height);
          copy->image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
          cairo_surface_set_device_scale(copy->image, scale, scale);
          copy->width = width;
          copy->height = height;
          copy->scale = scale;
        }
        cairo_region_t* changed = whole ? nullptr : cairo_region_copy(stale);
        cairo_t* into = cairo_create(copy->image);
        if (changed) {
          gdk_cairo_region(into, changed);
          cairo_clip(into);
          cairo_set_operator(into, CAIRO_OPERATOR_CLEAR);
          cairo_paint(into);
          cairo_set_operator(into, CAIRO_OPERATOR_OVER);
        }
        // Cleared first: what the drawing itself invalidates makes the copy
        // stale again for the next frame.
        clearStale(window);
        copy->drawing = true;
        gtk_widget_draw(w, into);
        copy->drawing = false;
        cairo_destroy(into);
        cairo_t* send = cairo_create(copy->surface);
        if (changed) {
          gdk_cairo_region(send, changed);
          cairo_clip(send);
          cairo_region_destroy(changed);
        }
        cairo_set_operator(send, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(send, copy->image, 0, 0);
        cairo_paint(send);
        cairo_destroy(send);
        cairo_set_source_surface(cr, copy->surface, 0, 0);
        cairo_paint(cr);
        return true;
      },
      false);
}

}  // namespace orvik_webrtc
