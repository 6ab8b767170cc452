#pragma once
// Small helpers over the GStreamer and GLib C APIs.

#include <glib-object.h>
#include <gst/gst.h>

#include <string>
#include <utility>

namespace webrtc {

// An owned GObject reference.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  static GRef adopt(T* p) {
    GRef r;
    r._p = p;
    return r;
  }
  // Adds a reference of its own.
  static GRef retain(T* p) {
    if (p) g_object_ref(p);
    return adopt(p);
  }
  GRef(const GRef& o) : _p(o._p) {
    if (_p) g_object_ref(_p);
  }
  GRef(GRef&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(_p, o._p);
    return *this;
  }
  ~GRef() { reset(); }
  void reset() {
    if (auto* p = std::exchange(_p, nullptr)) g_object_unref(p);
  }
  T* get() const { return _p; }
  T* release() { return std::exchange(_p, nullptr); }
  explicit operator bool() const { return _p != nullptr; }

 private:
  T* _p = nullptr;
};

// The text of a GError, freeing it.
inline std::string takeErrorText(GError* error) {
  if (!error) return "unknown error";
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// Whether an element factory of that name is installed.
inline bool haveElement(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

}  // namespace webrtc
