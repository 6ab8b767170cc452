// The client's entry point, called by the client view once the plug-ins are
// registered.
#include <gtkmm/box.h>
#include <toolkit/client_view.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) void toolkit_client_main(toolkit::ClientView* view) {
  const auto& args = view->entrypointArguments();
  std::printf("client: %zu entry-point argument(s)\n", args.size());
  for (size_t i = 0; i < args.size(); ++i) std::printf("client: argument %zu: %s\n", i, args[i].c_str());
  std::fflush(stdout);
  auto* root = Gtk::make_managed<Gtk::Box>();
  root->set_name("client-root");
  view->setRoot(*root);
}
