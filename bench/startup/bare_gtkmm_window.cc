// The comparison program: one gtkmm window of the runner's default size.
#include <gtkmm.h>

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv, "org.example.bare", Gio::APPLICATION_NON_UNIQUE);
  Gtk::Window window;
  window.set_title("bare");
  window.set_default_size(1440, 810);
  window.set_position(Gtk::WIN_POS_CENTER);
  return app->run(window);
}
