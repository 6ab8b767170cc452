/*
 * Sets, hides and restores the cursor of the client's top-level window. A custom cursor is decoded
 * from PNG bytes, scaled if needed, and kept so that it can be shown again after hiding. The
 * window is asked for at each call, since it may not exist yet or may have changed. The kept
 * cursor is replaced only once the new one has been made, so a failed call leaves the old one in
 * use.
 */
#include "window_cursor.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <vector>

namespace orvik_webrtc_plugin {
namespace {

using toolkit::MethodResult;

// Leaves out untouched on failure. A number written as 3.0 is not an integer here and is refused.
bool intArg(const nlohmann::json& args, const char* key, int& out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return false;
  out = it->get<int>();
  return true;
}

}  // namespace

WindowCursor::~WindowCursor() {
  if (_custom) g_object_unref(_custom);
}

// Null as well when the widget exists but is not realized, because it has no GdkWindow until then.
GdkWindow* WindowCursor::gdkWindow() const {
  GtkWidget* w = _window ? _window() : nullptr;
  return w ? gtk_widget_get_window(w) : nullptr;
}

// A null cursor takes the window's own cursor away, which leaves a toplevel with the default one.
// GDK holds its own reference to a cursor that is set, so callers may drop theirs.
void WindowCursor::apply(GdkCursor* cursor) const {
  if (GdkWindow* win = gdkWindow()) gdk_window_set_cursor(win, cursor);
}

MethodResult WindowCursor::setCustomCursor(const nlohmann::json& args) {
  GdkWindow* win = gdkWindow();
  if (!win) return MethodResult::error("no_window", "the client has no window yet");
  int hx = 0, hy = 0, width = 0, height = 0;
  auto data = args.is_object() ? args.find("imageData") : args.end();
  if (data == args.end() || !data->is_array() || !intArg(args, "hotspotX", hx) || !intArg(args, "hotspotY", hy) ||
      !intArg(args, "width", width) || !intArg(args, "height", height))
    return MethodResult::error("bad_args", "setCustomCursor takes imageData, hotspotX, hotspotY, width and height");
  std::vector<guchar> bytes;
  bytes.reserve(data->size());
  for (const auto& b : *data) {
    if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
      return MethodResult::error("bad_args", "imageData holds a value that is not a byte");
    bytes.push_back(static_cast<guchar>(b.get<int>()));
  }

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  // Closing tells the loader that no more bytes come, so an image cut short can still fail here
  // after a successful write.
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, error ? nullptr : &error);
  // The loader owns this pixbuf. It must be scaled into a new one or referenced before the loader
  // is released below.
  GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!image) {
    std::string why = error && error->message ? error->message : "not a PNG image";
    if (error) g_error_free(error);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return MethodResult::error("bad_image", why);
  }
  // The size asked for is the size the cursor is drawn at.
  GdkPixbuf* sized = (width > 0 && height > 0 &&
                      (width != gdk_pixbuf_get_width(image) || height != gdk_pixbuf_get_height(image)))
                         ? gdk_pixbuf_scale_simple(image, width, height, GDK_INTERP_BILINEAR)
                         : GDK_PIXBUF(g_object_ref(image));
  g_object_unref(loader);
  int w = gdk_pixbuf_get_width(sized), h = gdk_pixbuf_get_height(sized);
  // The hotspot counts in pixels of the scaled image and GDK requires it to lie inside: at width
  // 32, a hotspotX of 40 becomes 31 and -1 becomes 0.
  GdkCursor* cursor = gdk_cursor_new_from_pixbuf(gdk_window_get_display(win), sized, std::clamp(hx, 0, w - 1),
                                                 std::clamp(hy, 0, h - 1));
  g_object_unref(sized);
  if (!cursor) return MethodResult::error("no_cursor", "the display cannot make the cursor");
  if (_custom) g_object_unref(_custom);
  _custom = cursor;
  // Shows the new cursor at once, even if the cursor was hidden before.
  apply(_custom);
  return MethodResult::success();
}

// Without a custom cursor _custom is null and the default cursor appears.
MethodResult WindowCursor::showCursor() {
  if (!gdkWindow()) return MethodResult::error("no_window", "the client has no window yet");
  apply(_custom);
  return MethodResult::success();
}

// _custom is left alone, so showCursor() can bring it back.
MethodResult WindowCursor::hideCursor() {
  GdkWindow* win = gdkWindow();
  if (!win) return MethodResult::error("no_window", "the client has no window yet");
  GdkCursor* blank = gdk_cursor_new_for_display(gdk_window_get_display(win), GDK_BLANK_CURSOR);
  apply(blank);
  g_object_unref(blank);
  return MethodResult::success();
}

// Succeeds without a window too: the custom cursor is forgotten and apply() does nothing.
MethodResult WindowCursor::resetCursor() {
  if (_custom) g_object_unref(_custom);
  _custom = nullptr;
  apply(nullptr);
  return MethodResult::success();
}

}  // namespace orvik_webrtc_plugin
