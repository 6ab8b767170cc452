#include "orvik_webrtc/widgets/early_pointer_press.h"

#include <gtk/gtk.h>

namespace orvik_webrtc {

namespace {

constexpr const char* kEarlyPress = "orvik-early-press";

// Whether GTK would hand the press to widget: with a grab in its window
// group, only the grab widget and what is inside it get presses.
bool deliveredTo(GtkWidget* widget, GdkEvent* event) {
  if (!gtk_widget_is_sensitive(widget) || !gtk_widget_is_drawable(widget)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GtkWindowGroup* group = gtk_window_get_group(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
  GtkWidget* grab = gtk_window_group_get_current_grab(group);
  if (grab && grab != widget && !gtk_widget_is_ancestor(widget, grab)) return false;
  GdkDevice* device = gdk_event_get_device(event);
  GtkWidget* deviceGrab = device ? gtk_window_group_get_current_device_grab(group, device) : nullptr;
  return !deviceGrab || deviceGrab == widget || gtk_widget_is_ancestor(widget, deviceGrab);
}

// GDK hands every event here instead of straight to GTK.
void dispatch(GdkEvent* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS && event->button.button == GDK_BUTTON_PRIMARY &&
      !gdk_event_get_pointer_emulated(event)) {
    // The widget whose window GDK found under the pointer.
    GtkWidget* widget = gtk_get_event_widget(event);
    auto* pressed = widget ? static_cast<EarlyPress*>(g_object_get_data(G_OBJECT(widget), kEarlyPress)) : nullptr;
    if (pressed && deliveredTo(widget, event)) (*pressed)(event->button);
  }
  gtk_main_do_event(event);
}

}  // namespace

void onEarlyPress(Gtk::Widget& widget, EarlyPress pressed) {
  static bool installed = false;
  if (!installed) {
    // GDK's documented way for an application to see events before GTK:
    // its own handler, which passes each one on to GTK.
    gdk_event_handler_set(&dispatch, nullptr, nullptr);
    installed = true;
  }
  g_object_set_data_full(G_OBJECT(widget.gobj()), kEarlyPress, new EarlyPress(std::move(pressed)),
                         [](gpointer f) { delete static_cast<EarlyPress*>(f); });
}

void stopEarlyPress(Gtk::Widget& widget) { g_object_set_data(G_OBJECT(widget.gobj()), kEarlyPress, nullptr); }

}  // namespace orvik_webrtc
