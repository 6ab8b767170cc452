/* Preloaded into the client by session_input_bench --trace: where a key's
 * time goes between the X server and the data channel. One line per step,
 * "<wall clock us> <step> <detail>", to the file ORVIK_INPUT_TRACE names:
 *   x     XNextEvent handed GDK an input event (core or XInput2 type)
 *   gdk   GDK handed GTK a key or button event; "gdk-done" when GTK returned
 *   send  the engine called the data channel's send
 *   paint a window's drawing began (1) or ended (0)
 *   query GDK asked the X server where the pointer is (a round trip)
 *   reply  the main thread waited for any X server reply (a round trip)
 * Only the kinds of the events are written, never a key's character. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <glib.h>
#include <gdk/gdk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE* trace_file(void) {
  static FILE* f = NULL;
  static int opened = 0;
  if (!opened) {
    const char* path = getenv("ORVIK_INPUT_TRACE");
    opened = 1;
    if (path && *path) f = fopen(path, "w");
  }
  return f;
}

static void note(const char* step, int detail) {
  FILE* f = trace_file();
  if (!f) return;
  fprintf(f, "%lld %s %d\n", (long long)g_get_real_time(), step, detail);
  fflush(f);
}

/* GDK's connection: the one that reads events. The picture's uploads go
 * over a connection of their own. */
static Display* main_display = NULL;

int XNextEvent(Display* d, XEvent* e) {
  static int (*real)(Display*, XEvent*) = NULL;
  if (!real) real = (int (*)(Display*, XEvent*))dlsym(RTLD_NEXT, "XNextEvent");
  int r = real(d, e);
  main_display = d;
  if (e->type == KeyPress || e->type == KeyRelease || e->type == ButtonPress || e->type == ButtonRelease)
    note("x", e->type);
  else if (e->type == GenericEvent)
    note("x", 100 + e->xcookie.evtype);
  return r;
}

typedef unsigned long XIWindow;
typedef struct XIButtonState XIButtonState;
typedef struct XIModifierState XIModifierState;
typedef XIModifierState XIGroupState;

/* GDK asks where the pointer is with a round trip of its own, before GTK
 * sees the event that made it ask. */
Bool XIQueryPointer(Display* d, int dev, XIWindow w, XIWindow* root, XIWindow* child, double* rx, double* ry, double* wx,
                    double* wy, XIButtonState* b, XIModifierState* m, XIGroupState* g) {
  static Bool (*real)(Display*, int, XIWindow, XIWindow*, XIWindow*, double*, double*, double*, double*, XIButtonState*,
                      XIModifierState*, XIGroupState*) = NULL;
  if (!real) real = dlsym(RTLD_NEXT, "XIQueryPointer");
  Bool r = real(d, dev, w, root, child, rx, ry, wx, wy, b, m, g);
  note("query", 0);
  return r;
}

/* Every Xlib request that waits for its reply passes here. */
Status _XReply(Display* d, void* reply, int extra, Bool discard) {
  static Status (*real)(Display*, void*, int, Bool) = NULL;
  if (!real) real = dlsym(RTLD_NEXT, "_XReply");
  Status r = real(d, reply, extra, discard);
  if (d == main_display) note("reply", 0);
  return r;
}

static GdkEventFunc real_handler = NULL;

static void traced_handler(GdkEvent* event, gpointer data) {
  int t = event->type;
  int input = t == GDK_KEY_PRESS || t == GDK_KEY_RELEASE || t == GDK_BUTTON_PRESS || t == GDK_BUTTON_RELEASE;
  if (input) note("gdk", t);
  /* A window's drawing: GTK draws a toplevel, and all in it, on the
   * expose that GDK makes of what was invalidated, however the window is
   * buffered. */
  int paint = t == GDK_EXPOSE && event->any.window &&
              gdk_window_get_window_type(event->any.window) == GDK_WINDOW_TOPLEVEL;
  if (paint) note("paint", 1);
  real_handler(event, data);
  if (input) note("gdk-done", t);
  if (paint) note("paint", 0);
}

void gdk_event_handler_set(GdkEventFunc func, gpointer data, GDestroyNotify notify) {
  static void (*real)(GdkEventFunc, gpointer, GDestroyNotify) = NULL;
  if (!real) real = (void (*)(GdkEventFunc, gpointer, GDestroyNotify))dlsym(RTLD_NEXT, "gdk_event_handler_set");
  real_handler = func;
  real(func ? traced_handler : NULL, data, notify);
}

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

gboolean gst_webrtc_data_channel_send_string_full(GstWebRTCDataChannel* c, const gchar* s, GError** error) {
  static gboolean (*real)(GstWebRTCDataChannel*, const gchar*, GError**) = NULL;
  if (!real) {
    /* The plug-in that calls it was opened with its libraries local to it:
     * look in the already loaded library itself when the global scope has
     * no other definition. */
    void* f = dlsym(RTLD_NEXT, "gst_webrtc_data_channel_send_string_full");
    if (!f) {
      void* lib = dlopen("libgstwebrtc-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
      if (lib) f = dlsym(lib, "gst_webrtc_data_channel_send_string_full");
    }
    if (!f) abort();
    real = (gboolean(*)(GstWebRTCDataChannel*, const gchar*, GError**))f;
  }
  /* Key events only, by the prefix of their input message. */
  int key = s && (strstr(s, "\"kd,") || strstr(s, "\"ku,"));
  if (key) note("send", strstr(s, "\"kd,") ? 1 : 0);
  gboolean r = real(c, s, error);
  if (key) note("send-done", 0);
  return r;
}
