#pragma once
// Small helpers over the GStreamer and GLib C APIs.

#include <glib-object.h>
#include <gst/gst.h>

#include <string>

namespace webrtc {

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
