#include "my_application.h"

int main(int argc, char** argv) {
  // GTK opens OpenGL at start-up only to choose its visuals, and that loads
  // the whole GL driver (some 50 MB resident with Mesa's software renderer);
  // nothing here draws with GL. Set before any thread runs, unset once GTK
  // has read it, so that the viewers the client starts choose for themselves.
  const bool glChosen = g_getenv("GDK_GL") != nullptr;
  if (!glChosen) g_setenv("GDK_GL", "disable", FALSE);
  g_autoptr(MyApplication) app = my_application_new();
  // Runs after GTK's own start-up, which has read the setting.
  if (!glChosen) g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication*) { g_unsetenv("GDK_GL"); }), nullptr);
  return g_application_run(G_APPLICATION(app), argc, argv);
}
