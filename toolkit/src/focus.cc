/*
 * Chooses which widget gets the keyboard focus inside a subtree and tells when a window has in
 * effect lost it. Marks are kept as data on the GObjects themselves, so they need no table and go
 * with the widget. Searches list the subtree in tree order and take the first suitable widget that
 * is sensitive and shown.
 */
#include "toolkit/focus.h"

#include <gtk/gtk.h>

#include <vector>

namespace toolkit {
namespace {

const char* kDefaultKey = "toolkit-default-focus";
const char* kCancelKey = "toolkit-cancel-control";
const char* kPlaceKeeperKey = "toolkit-focus-place-keeper";

bool flagged(const Gtk::Widget& w, const char* key) {
  return g_object_get_data(G_OBJECT(const_cast<GtkWidget*>(w.gobj())), key) != nullptr;
}

void flag(Gtk::Widget& w, const char* key, bool on) {
  g_object_set_data(G_OBJECT(w.gobj()), key, on ? GINT_TO_POINTER(1) : nullptr);
}

// Shown on screen as far as root: every widget up to root visible, and
// none hidden by its container (a stack's other pages).
bool shownBelow(GtkWidget* w, GtkWidget* root) {
  // With a null root the walk goes on to the top of the tree, which is how focusIsLost uses it.
  for (GtkWidget* cur = w; cur; cur = gtk_widget_get_parent(cur)) {
    if (!gtk_widget_get_visible(cur) || !gtk_widget_get_child_visible(cur)) return false;
    if (cur == root) return true;
  }
  return true;
}

bool usable(GtkWidget* w, GtkWidget* root) {
  return gtk_widget_get_can_focus(w) && gtk_widget_is_sensitive(w) && shownBelow(w, root);
}

// Widgets at and below root in tree order, internal children included.
void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (!GTK_IS_CONTAINER(w)) return;
  gtk_container_forall(
      GTK_CONTAINER(w), [](GtkWidget* child, gpointer data) { collect(child, *static_cast<std::vector<GtkWidget*>*>(data)); },
      &out);
}

// Does not ask whether the widget can take the focus, so a cancel control that cannot is still
// found; focusDefault checks that for itself.
Gtk::Widget* findFlagged(Gtk::Widget& root, const char* key) {
  std::vector<GtkWidget*> all;
  collect(root.gobj(), all);
  for (GtkWidget* w : all)
    if (g_object_get_data(G_OBJECT(w), key) && gtk_widget_is_sensitive(w) && shownBelow(w, root.gobj()))
      return Glib::wrap(w);
  return nullptr;
}

void give(GtkWidget* w) {
  // A text field that takes the focus must not select what it holds, or the
  // next key would replace it.
  if (GTK_IS_ENTRY(w)) {
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(w));
    // -1 puts the cursor after the last character, so typing continues the text.
    gtk_editable_set_position(GTK_EDITABLE(w), -1);
  } else
    gtk_widget_grab_focus(w);
}

}  // namespace

void setDefaultFocus(Gtk::Widget& control, bool isDefault) { flag(control, kDefaultKey, isDefault); }
bool isDefaultFocus(const Gtk::Widget& control) { return flagged(control, kDefaultKey); }
void setCancelControl(Gtk::Widget& control, bool isCancel) { flag(control, kCancelKey, isCancel); }
bool isCancelControl(const Gtk::Widget& control) { return flagged(control, kCancelKey); }
void setFocusPlaceKeeper(Gtk::Widget& w) { flag(w, kPlaceKeeperKey, true); }

Gtk::Widget* findDefaultFocus(Gtk::Widget& root) { return findFlagged(root, kDefaultKey); }
Gtk::Widget* findCancelControl(Gtk::Widget& root) { return findFlagged(root, kCancelKey); }

bool focusDefault(Gtk::Widget& root) {
  // A marked control that cannot take the focus is passed over for the scan below.
  if (auto* marked = findDefaultFocus(root); marked && marked->get_can_focus()) {
    give(marked->gobj());
    return true;
  }
  std::vector<GtkWidget*> all;
  collect(root.gobj(), all);
  GtkWidget* firstCancel = nullptr;
  for (GtkWidget* w : all) {
    if (!usable(w, root.gobj())) continue;
    // Cancel controls and place keepers are a last resort: with a cancel button ahead of a text
    // field the field gets the focus, with the button alone the button does.
    if (g_object_get_data(G_OBJECT(w), kCancelKey) || g_object_get_data(G_OBJECT(w), kPlaceKeeperKey)) {
      if (!firstCancel) firstCancel = w;
      continue;
    }
    give(w);
    return true;
  }
  if (firstCancel) {
    give(firstCancel);
    return true;
  }
  return false;
}

bool focusIsLost(const Gtk::Window& window) {
  GtkWidget* focus = gtk_window_get_focus(const_cast<GtkWindow*>(window.gobj()));
  if (!focus) return true;
  // A place keeper holds the focus only for want of a real control, so this counts as lost.
  if (g_object_get_data(G_OBJECT(focus), kPlaceKeeperKey)) return true;
  return !gtk_widget_is_drawable(focus) || !shownBelow(focus, nullptr);
}

}  // namespace toolkit
