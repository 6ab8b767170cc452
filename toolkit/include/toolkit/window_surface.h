#pragma once
// A picture kept ready for drawing into one window: a surface like the
// window's own (on X11 a pixmap in the server), so that every redraw is a
// plain copy and the process itself holds none of its pixels.
//
//   _background = toolkit::windowSurfaceFrom(get_window(), pixels);
//   cr->set_source(_background, 0, 0);
//   cr->paint();

#include <cairomm/surface.h>
#include <gdkmm/pixbuf.h>
#include <gdkmm/window.h>

namespace toolkit {

// The pixels as an opaque surface of their size for `window` (transparent
// parts come out over black). On X11 the pixels go to the server in bands
// through the core protocol: cairo's own upload passes through a
// shared-memory block the size of the whole picture and keeps that block in
// the process afterwards. Elsewhere (other backends, scaled windows, unusual
// visuals) cairo's own upload is used.
Cairo::RefPtr<Cairo::Surface> windowSurfaceFrom(const Glib::RefPtr<Gdk::Window>& window,
                                                const Glib::RefPtr<Gdk::Pixbuf>& pixels);

}  // namespace toolkit
