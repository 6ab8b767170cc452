#pragma once
// Finding widgets the way tests name them: by their widget name, anywhere
// below a root, internal children included.

#include <gtkmm/widget.h>

#include <stdexcept>
#include <string>

namespace testsupport {

// The widget of that name at or below root, or nullptr.
Gtk::Widget* find(Gtk::Widget& root, const std::string& name);

// As find, as a T; throws when there is none.
template <class T>
T& named(Gtk::Widget& root, const std::string& name) {
  auto* w = dynamic_cast<T*>(find(root, name));
  if (!w) throw std::runtime_error("no widget named \"" + name + "\" of the expected type");
  return *w;
}

// Drawn on screen: mapped, and every ancestor shown (a hidden one hides it too).
bool onScreen(Gtk::Widget& w);

}  // namespace testsupport
