// Stands in for the client library: reports its arguments and shows nothing.
#include <gtkmm/box.h>
#include <toolkit/client_view.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void toolkit_client_main(toolkit::ClientView* view) {
  const auto& args = view->entrypointArguments();
  std::printf("probe: argc=%zu\n", args.size());
  for (const auto& a : args) std::printf("probe: arg=%s\n", a.c_str());
  // What a process the client starts would inherit.
  const char* gl = std::getenv("GDK_GL");
  std::printf("probe: GDK_GL=%s\n", gl ? gl : "(unset)");
  std::fflush(stdout);
  view->setRoot(*Gtk::make_managed<Gtk::Box>());
}
