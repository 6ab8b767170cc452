#include "frame_presenter.h"

#include <toolkit/main_loop.h>

#include <gdk/gdkx.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cairo-xlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "log.h"

namespace webrtc {
namespace {

constexpr uint8_t kDepth = 24;

// A round trip: when it returns, the server has carried out every request
// sent before it, so the pixmap is whole and the shared memory free again.
// False when the connection failed or the server refused any of them (a
// pixmap it could not make, say): what follows would only fail too.
bool roundTrip(xcb_connection_t* c) {
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  bool fine = reply != nullptr;
  free(reply);
  // Errors of requests sent unchecked wait here; nothing else is read.
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    if (event->response_type == 0) fine = false;
    free(event);
  }
  return fine && !xcb_connection_has_error(c);
}

bool pixelsFit(const xcb_setup_t* setup, Visual* visual) {
  if (G_BYTE_ORDER != G_LITTLE_ENDIAN || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (!visual || visual->c_class != TrueColor || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff)
    return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == kDepth) return it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
  return false;
}

}  // namespace

GstCaps* FramePresenter::caps() { return gst_caps_from_string("video/x-raw,format=BGRx"); }

std::shared_ptr<FramePresenter> FramePresenter::create() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  GdkVisual* system = gdk_screen_get_system_visual(screen);
  if (!system || gdk_visual_get_depth(system) != kDepth) return nullptr;
  Visual* visual = gdk_x11_visual_get_xvisual(system);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);

  xcb_connection_t* c = xcb_connect(DisplayString(xdisplay), nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    logLine("video: no X connection of its own; frames are painted by the main loop");
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto roots = xcb_setup_roots_iterator(setup);
  for (int i = gdk_x11_screen_get_screen_number(screen); i > 0 && roots.rem; --i) xcb_screen_next(&roots);
  if (!roots.rem || !pixelsFit(setup, visual)) {
    xcb_disconnect(c);
    logLine("video: the X server's pixel layout is not BGRx; frames are painted by the main loop");
    return nullptr;
  }

  auto* raw = new FramePresenter();
  std::shared_ptr<FramePresenter> self(raw, [](FramePresenter* p) {
    if (toolkit::onMainThread()) delete p;
    else toolkit::postToMain([p] { delete p; });
  });
  raw->_self = self;
  raw->_connection = c;
  raw->_display = xdisplay;
  raw->_visual = visual;
  raw->_root = roots.data->root;
  // In bytes; big requests are taken when the server offers them.
  raw->_maxRequestBytes = static_cast<size_t>(xcb_get_maximum_request_length(c)) * 4;
  // Asked of a server without the extension, its requests would close the
  // connection.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm && shm->present) {
    raw->_shareMemory = true;
  } else {
    logLine("video: the X server has no shared memory; frames are sent over the socket");
  }
  raw->_widget = GTK_WIDGET(g_object_ref_sink(gtk_drawing_area_new()));
  g_signal_connect(raw->_widget, "draw", G_CALLBACK(onDraw), raw);
  return self;
}

FramePresenter::~FramePresenter() {
  if (_widget) {
    g_signal_handlers_disconnect_by_data(_widget, this);
    g_object_unref(_widget);
  }
  for (auto& cached : _surfaces) cairo_surface_destroy(cached.surface);
  _surfaces.clear();
  // The pixmaps go with our connection; every copy the toolkit's connection
  // asked of them must be done first, or the server would answer those
  // with errors, which the toolkit takes as fatal.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  if (_connection) xcb_disconnect(_connection);
  if (_memory) shmdt(_memory);
}

bool FramePresenter::makeSegment(size_t bytes) {
  dropSegment();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* memory = shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  uint32_t segment = xcb_generate_id(_connection);
  xcb_generic_error_t* error = xcb_request_check(_connection, xcb_shm_attach_checked(_connection, segment, id, 1));
  // Attached or refused, the server holds what it needs: the segment goes
  // when both sides let go, also if this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    // A server on another machine: it cannot see our memory.
    free(error);
    shmdt(memory);
    return false;
  }
  _segment = segment;
  _memory = static_cast<uint8_t*>(memory);
  _memoryBytes = bytes;
  return true;
}

void FramePresenter::dropSegment() {
  if (!_memory) return;
  xcb_shm_detach(_connection, _segment);
  shmdt(_memory);
  _memory = nullptr;
  _memoryBytes = 0;
}

bool FramePresenter::makeSlots(int width, int height) {
  {
    std::lock_guard lock(_mutex);
    for (auto& slot : _slots)
      if (slot.pixmap) _retired.push_back(slot.pixmap);
  }
  for (auto& slot : _slots) {
    slot.pixmap = xcb_generate_id(_connection);
    slot.width = width;
    slot.height = height;
    xcb_create_pixmap(_connection, kDepth, slot.pixmap, _root, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height));
  }
  if (!_gc) {
    _gc = xcb_generate_id(_connection);
    xcb_create_gc(_connection, _gc, _slots[0].pixmap, 0, nullptr);
  }
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (_shareMemory && _memoryBytes < bytes && !makeSegment(bytes)) {
    _shareMemory = false;
    logLine("video: the X server shares no memory with us; frames are sent over the socket");
  }
  return roundTrip(_connection);
}

bool FramePresenter::upload(uint32_t pixmap, const GstVideoFrame& frame) {
  const int width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
  const auto* pixels = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const size_t stride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  const size_t row = static_cast<size_t>(width) * 4;
  const auto w = static_cast<uint16_t>(width);
  if (_shareMemory) {
    if (stride == row) std::memcpy(_memory, pixels, row * static_cast<size_t>(height));
    else
      for (int y = 0; y < height; ++y) std::memcpy(_memory + row * y, pixels + stride * y, row);
    xcb_shm_put_image(_connection, pixmap, _gc, w, static_cast<uint16_t>(height), 0, 0, w,
                      static_cast<uint16_t>(height), 0, 0, kDepth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, _segment, 0);
  } else {
    // In bands that fit in one request each.
    const int rows = std::max<int>(1, static_cast<int>((_maxRequestBytes - 64) / row));
    for (int y = 0; y < height; y += rows) {
      const int n = std::min(rows, height - y);
      const uint8_t* band = pixels + stride * y;
      if (stride != row) {
        _packed.resize(row * static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) std::memcpy(_packed.data() + row * i, band + stride * i, row);
        band = _packed.data();
      }
      xcb_put_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, _gc, w, static_cast<uint16_t>(n), 0,
                    static_cast<int16_t>(y), 0, kDepth, static_cast<uint32_t>(row * n), band);
    }
  }
  return roundTrip(_connection);
}

bool FramePresenter::present(const GstVideoFrame& frame) {
  std::lock_guard uploading(_uploading);
  if (_broken) return false;
  const int width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
  if (GST_VIDEO_FRAME_FORMAT(&frame) != GST_VIDEO_FORMAT_BGRx || width < 1 || height < 1 || width > 32767 ||
      height > 32767)
    return true;
  if ((width != _slots[0].width || height != _slots[0].height) && !makeSlots(width, height)) _broken = true;
  Picture target;
  if (!_broken) {
    std::lock_guard lock(_mutex);
    for (const auto& slot : _slots)
      if (slot.pixmap != _waiting.pixmap && slot.pixmap != _shownPixmap && slot.pixmap != _previousPixmap)
        target = slot;
  }
  if (!_broken && !upload(target.pixmap, frame)) _broken = true;
  if (_broken) {
    {
      std::lock_guard lock(_mutex);
      _gone = true;
    }
    toolkit::postToMain([weak = _self] {
      if (auto self = weak.lock()) gtk_widget_queue_draw(self->_widget);
    });
    logLine("video: the X connection failed (" + std::to_string(xcb_connection_has_error(_connection)) +
            "); no more frames are shown");
    return false;
  }
  bool ask = false;
  {
    std::lock_guard lock(_mutex);
    _waiting = target;  // a frame still waiting is dropped: the newest wins
    ask = !std::exchange(_drawAsked, true);
  }
  if (ask)
    toolkit::postToMain([weak = _self] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard lock(self->_mutex);
          self->_drawAsked = false;
        }
        gtk_widget_queue_draw(self->_widget);
      }
    });
  return true;
}

cairo_surface_t* FramePresenter::surfaceFor(const Picture& picture) {
  for (const auto& cached : _surfaces)
    if (cached.pixmap == picture.pixmap) return cached.surface;
  cairo_surface_t* surface = cairo_xlib_surface_create(_display, picture.pixmap, static_cast<Visual*>(_visual),
                                                       picture.width, picture.height);
  _surfaces.push_back({picture.pixmap, surface});
  return surface;
}

void FramePresenter::forget(uint32_t pixmap) {
  auto it = std::find_if(_surfaces.begin(), _surfaces.end(), [&](const Cached& c) { return c.pixmap == pixmap; });
  if (it != _surfaces.end()) {
    cairo_surface_destroy(it->surface);
    _surfaces.erase(it);
  }
  // Ours on another connection, which may be gone with its pixmaps: an
  // error here is no fault.
  GdkDisplay* display = gdk_x11_lookup_xdisplay(_display);
  gdk_x11_display_error_trap_push(display);
  XFreePixmap(_display, pixmap);
  gdk_x11_display_error_trap_pop_ignored(display);
}

void FramePresenter::draw(cairo_t* cr) {
  std::vector<uint32_t> unused;
  bool gone = false;
  {
    std::lock_guard lock(_mutex);
    gone = _gone;
    if (_waiting.pixmap) {
      // The picture shown until now stays unwritten for one more frame:
      // the copy this loop's connection asked of it may not be done yet,
      // and the server orders nothing between two connections.
      _previousPixmap = _shownPixmap;
      _shown = std::exchange(_waiting, Picture{});
      _shownPixmap = _shown.pixmap;
    }
    for (auto it = _retired.begin(); it != _retired.end();) {
      if (*it == _shownPixmap || *it == _previousPixmap) {
        ++it;
      } else {
        unused.push_back(*it);
        it = _retired.erase(it);
      }
    }
  }
  for (uint32_t pixmap : unused) forget(pixmap);
  // With the connection gone, its pixmaps may be gone too.
  if (!_shown.pixmap || gone) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return;
  }
  cairo_surface_t* surface = surfaceFor(_shown);
  const int scale = gtk_widget_get_scale_factor(_widget);
  cairo_surface_set_device_scale(surface, scale, scale);
  const double pictureWidth = static_cast<double>(_shown.width) / scale;
  const double pictureHeight = static_cast<double>(_shown.height) / scale;
  const double width = gtk_widget_get_allocated_width(_widget), height = gtk_widget_get_allocated_height(_widget);
  cairo_save(cr);
  if (pictureWidth != width || pictureHeight != height) {
    // Only between a resize and the first frame of the new size.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    const double f = std::min(width / pictureWidth, height / pictureHeight);
    cairo_translate(cr, (width - pictureWidth * f) / 2, (height - pictureHeight * f) / 2);
    cairo_scale(cr, f, f);
  }
  // The pixmaps are another connection's: the server may drop them with
  // it at any time, and the toolkit takes an error it did not expect as
  // fatal.
  GdkDisplay* display = gdk_x11_lookup_xdisplay(_display);
  gdk_x11_display_error_trap_push(display);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  gdk_x11_display_error_trap_pop_ignored(display);
}

gboolean FramePresenter::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  static_cast<FramePresenter*>(self)->draw(cr);
  return FALSE;
}

}  // namespace webrtc
