/*
 * Looks widgets up by name, walking a GTK tree depth first with a parent tested before its
 * children, and tells whether one is drawn on screen.
 */
#include "widget_tree.h"

#include <gtk/gtk.h>

namespace testsupport {
namespace {

// gtk_container_forall reaches internal children too, which the gtkmm
// children list leaves out.
GtkWidget* findIn(GtkWidget* w, const std::string& name) {
  if (gtk_widget_get_name(w) == name) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  struct Search {
    const std::string* name;
    GtkWidget* found = nullptr;
  } search{&name};
  gtk_container_forall(
      GTK_CONTAINER(w),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        // gtk_container_forall cannot be stopped early, so after a match the remaining children
        // are visited but not searched.
        if (!s->found) s->found = findIn(child, *s->name);
      },
      &search);
  return search.found;
}

}  // namespace

Gtk::Widget* find(Gtk::Widget& root, const std::string& name) { return Glib::wrap(findIn(root.gobj(), name)); }

bool onScreen(Gtk::Widget& w) { return w.get_is_drawable() && w.get_mapped(); }

}  // namespace testsupport
