#pragma once
// Values handed down the widget tree: a widget carries a value of type T for
// its whole subtree; a lookup walks from a widget up through its parents and
// answers the nearest one. This is how a screen finds the catalog of its root
// view or the services provided by an enclosing scope.

#include <gtkmm/widget.h>

#include <memory>
#include <string>
#include <typeinfo>

namespace toolkit {

namespace detail {
inline std::string inheritedKey(const char* typeName) { return std::string("toolkit-inherited:") + typeName; }
}  // namespace detail

template <class T>
void provideInherited(Gtk::Widget& owner, std::shared_ptr<T> value) {
  auto key = detail::inheritedKey(typeid(T).name());
  auto* boxed = value ? new std::shared_ptr<T>(std::move(value)) : nullptr;
  g_object_set_data_full(G_OBJECT(owner.gobj()), key.c_str(), boxed,
                         [](gpointer p) { delete static_cast<std::shared_ptr<T>*>(p); });
}

// The nearest value of type T at or above w, or nullptr.
template <class T>
std::shared_ptr<T> findInherited(const Gtk::Widget& w) {
  auto key = detail::inheritedKey(typeid(T).name());
  for (GtkWidget* cur = const_cast<GtkWidget*>(w.gobj()); cur; cur = gtk_widget_get_parent(cur)) {
    if (auto* p = static_cast<std::shared_ptr<T>*>(g_object_get_data(G_OBJECT(cur), key.c_str()))) return *p;
  }
  return nullptr;
}

}  // namespace toolkit
