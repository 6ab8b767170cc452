/*
 * Answers monitor-size queries through GDK and registers that service for a client view. Each
 * query picks the display afresh, then a monitor on it, so the answer follows the view between
 * displays. The view is only watched through a weak pointer, and once it is gone queries fall back
 * to the default display.
 */
#include "screen_info/screen_info_plugin.h"

#include <gtk/gtk.h>
#include <toolkit/client_view.h>

#include "screen_info/screen_info.h"

namespace screen_info {
namespace {

class GdkScreenInfo : public ScreenInfo {
 public:
  explicit GdkScreenInfo(toolkit::ClientView& view) : _view(GTK_WIDGET(view.gobj())) {
    // GObject writes null to the address of this member when the view is finalised, so the object
    // must stay where it was built and the destructor must withdraw the address.
    g_object_add_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }
  ~GdkScreenInfo() override {
    if (_view) g_object_remove_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }

  DisplayInfo primaryDisplay() const override {
    GdkDisplay* display = displayInUse();
    if (!display) throw ScreenInfoError("no display is open");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) throw ScreenInfoError("the display reports no monitor");

    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    return {double(geometry.width), double(geometry.height)};
  }

 private:
  GdkDisplay* displayInUse() const {
    if (_view) {
      // For a widget in no window this returns the topmost ancestor, possibly the widget itself,
      // hence the second check.
      GtkWidget* top = gtk_widget_get_toplevel(_view);
      if (top && gtk_widget_is_toplevel(top)) return gtk_widget_get_display(top);
    }
    return gdk_display_get_default();
  }

  GtkWidget* _view;  // weak: null once the view is finalised
};

}  // namespace
}  // namespace screen_info

extern "C" void screen_info_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  if (!registrar) return;
  registrar->registerService<screen_info::ScreenInfo>(std::make_shared<screen_info::GdkScreenInfo>(registrar->view()));
}
