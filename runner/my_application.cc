/*
 * Builds the client's GTK window and embeds the toolkit's view in it. A start runs through the
 * command-line handler, which copies the arguments, registers the application (this runs startup)
 * and activates it. Activation creates the window, hands the stored arguments to the engine
 * project, adds the view and registers the plug-ins on it. The argument copy belongs to the
 * application object and is freed when that is disposed of.
 */
#include "my_application.h"

#include <toolkit/client_view.h>

#include <memory>
#include <string>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "generated_plugin_registrant.h"

namespace {
constexpr const char* kApplicationId = "com.quillmor.orvik";
constexpr const char* kWindowTitle = "ORVIK 云桌面";
}  // namespace

struct _MyApplication {
  // Must stay the first member: GObject casts between this struct and its parent type by address.
  GtkApplication parent_instance;
  char** entrypoint_arguments;
};

// Also defines my_application_parent_class, through which the overrides below chain up.
G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

// A header bar everywhere except on X11 window managers other than GNOME
// Shell, which draw a title bar of their own.
static bool use_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    // g_strcmp0 accepts a null name, which then counts as a window manager other than GNOME Shell.
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) return false;
  }
#else
  (void)window;
#endif
  return true;
}

// 0.75 of the primary monitor in each direction, never below 800 x 600.
static void default_size(int* width, int* height) {
  *width = 800;
  *height = 600;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // With no primary monitor reported, the first one stands in; with none at
  // all the minimum size is used.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  // The fraction is cut off, then the minimum applies to each side by itself: 1920 x 1080 gives
  // 1440 x 810, while 1024 x 768 gives 768 x 576 and so ends as 800 x 600.
  int w = static_cast<int>(0.75 * geometry.width);
  int h = static_cast<int>(0.75 * geometry.height);
  *width = w <= 800 ? 800 : w;
  *height = h <= 600 ? 600 : h;
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  if (use_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kWindowTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    // GTK wants a custom title bar set before the window is realized, so this comes ahead of the
    // show call below.
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kWindowTitle);
  }

  int width, height;
  default_size(&width, &height);
  gtk_window_set_default_size(window, width, height);

  GdkGeometry hints = {};
  hints.min_width = 800;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_widget_show(GTK_WIDGET(window));

  auto project = toolkit::EngineProject::create();
  std::vector<std::string> args;
  // The list ends with a null pointer; a null list gives no arguments.
  for (char** a = self->entrypoint_arguments; a && *a; ++a) args.emplace_back(*a);
  project->setEntrypointArguments(std::move(args));

  // A managed widget is owned by the container it is added to, so nothing here deletes the view.
  auto* view = Gtk::manage(new toolkit::ClientView(project));
  view->show();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->gobj()));

  // The view itself is the plug-in registry, so it has to exist by now.
  fl_register_plugins(view);

  gtk_widget_grab_focus(GTK_WIDGET(view->gobj()));
  project.reset();  // the view holds its own reference
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  // The copy is made before activation below, which reads it.
  MyApplication* self = MY_APPLICATION(application);
  // Strip out the first argument as it is the binary name.
  self->entrypoint_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    // TRUE tells GApplication that the command line is dealt with, so it does no handling of its
    // own; the exit status set above is then used.
    return TRUE;
  }

  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // Dispose can run more than once on an object. This also sets the pointer to null, so a second
  // run frees nothing.
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  // Set before any window exists, since GTK takes the identity it reports to the desktop from the
  // program name.
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(
      g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags", G_APPLICATION_NON_UNIQUE, nullptr));
}
