#pragma once
// How a toplevel with the remote picture in it is drawn: the part of the
// picture that nothing lies over goes straight into the window, the rest
// (what the menu, the keyboards, the panels, the drawn cursor and dialogs
// cover) through one back buffer of our own, kept while the window keeps
// its size.
//
// GDK's double buffering draws the whole damaged area into a new X pixmap,
// which the X server makes, clears, copies into the window and frees again,
// for every frame of the picture. That was most of the X server's work per
// frame, and a key or a click that came meanwhile waited behind it. Drawn
// straight into the window instead, what lies over the picture would show
// for an instant without it. Split in two, every pixel still reaches the
// window once per drawing, finished, and the picture's part is one copy.
//
// X11 only; elsewhere it does nothing.

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <optional>

namespace orvik_webrtc {

// A widget over the picture that paints only part of its allocation (the
// drawn cursor's layer spans the picture) says which part, in its own
// coordinates, as of its next drawing; nothing when it paints nothing.
class PaintsPartOfItself {
 public:
  virtual std::optional<Gdk::Rectangle> paintedArea() const = 0;

 protected:
  ~PaintsPartOfItself() = default;
};

// A layer over the picture that paints its allocation opaque each time it
// draws, all but a margin at its edges (rounded corners), says so. The
// picture's frames then leave that part of the window alone: nothing of
// them would show there, and redrawing it each frame (the picture scaled
// under it, the layer over that) was X server work that keys and clicks
// waited behind. The layer's own changes redraw it alone, straight into the
// window where nothing lies over it: neither the picture under it nor a
// buffer is drawn for a pressed key. Its showing, moving and hiding redraw
// it as before.
struct OpaqueMargins {
  int top = 0, right = 0, bottom = 0, left = 0;
};
void paintsOpaque(Gtk::Widget& layer, OpaqueMargins margins);

class WindowBackBuffer {
 public:
  // toplevel: outlives this. picture: inside it, outlives this, and paints
  // every pixel of its allocation opaque each time it draws; what lies
  // over it is every later child of each overlay it is in.
  WindowBackBuffer(Gtk::Widget& toplevel, Gtk::Widget& picture);
  // Gives the window back to GDK's own double buffering. Layers that paint
  // opaque count only when picture has a window of its own, as the session
  // picture has: what it invalidates is then told apart from the layers'.
  ~WindowBackBuffer();

  // While on, the window draws as above.
  void setOn(bool on);
  bool on() const { return _handler != 0; }

  WindowBackBuffer(const WindowBackBuffer&) = delete;
  WindowBackBuffer& operator=(const WindowBackBuffer&) = delete;

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  bool draw(cairo_t* cr);
  cairo_region_t* pictureAlone() const;
  // Calls f with each later child of each overlay the picture is in.
  template <class F>
  void forEachLayerOver(F f) const;
  static void onPictureInvalidated(GdkWindow* window, cairo_region_t* region);
  void leaveOpaqueLayersAlone(cairo_region_t* region) const;
  // Draws, straight into the window, each opaque layer where nothing over
  // it paints, and takes that from area.
  void drawOpaqueLayersAlone(cairo_t* cr, cairo_region_t* area);
  void watchPicture();
  void unwatchPicture();
  void watchWindow();
  void unwatchWindow();
  static void onWindowInvalidated(GdkWindow* window, cairo_region_t* region);
  // width, height: the toplevel's allocation, which the buffer matches.
  void drawBuffered(cairo_t* cr, GdkWindow* window, int width, int height, const cairo_region_t* area);
  void drop();

  GtkWidget* _toplevel;
  GtkWidget* _picture;
  gulong _handler = 0;
  gulong _unrealize = 0;
  gulong _pictureRealize = 0, _pictureUnrealize = 0;
  GdkWindow* _pictureWindow = nullptr;
  GdkWindow* _window = nullptr;
  cairo_region_t* _damage = nullptr;  // since the last drawing
  bool _drawing = false;
  cairo_surface_t* _buffer = nullptr;
  int _width = 0, _height = 0, _scale = 0;
};

}  // namespace orvik_webrtc
