#include "toolkit/modal.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <vector>

#include "retire.h"
#include "toolkit/client_view.h"
#include "toolkit/debug_print.h"
#include "toolkit/focus.h"
#include "toolkit/toast.h"

namespace toolkit {

namespace detail {
struct DialogEntry {
  GtkWidget* anchor = nullptr;  // weak pointer
  gulong anchorDestroyHandler = 0;
  gulong anchorHierarchyHandler = 0;
  GtkWidget* previousFocus = nullptr;  // weak pointer
  Gtk::EventBox* barrier = nullptr;
  Gtk::EventBox* frame = nullptr;
  Gtk::Widget* content = nullptr;
  bool dismissible = false;
  bool open = true;
  bool pressedOnBarrier = false;
  std::function<void()> onDismiss;
  ModalHost* host = nullptr;
};
}  // namespace detail

using detail::DialogEntry;

namespace {

const char* kHostKey = "toolkit-modal-host";

void addWeak(GtkWidget*& slot, GtkWidget* w) {
  slot = w;
  if (w) g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&slot));
}

void dropWeak(GtkWidget*& slot) {
  if (slot) g_object_remove_weak_pointer(G_OBJECT(slot), reinterpret_cast<gpointer*>(&slot));
  slot = nullptr;
}

// Giving focus back to a text field must not select its text, or the next
// key would replace what the user had typed before the dialog came up.
void refocus(GtkWidget* w) {
  if (GTK_IS_ENTRY(w))
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(w));
  else
    gtk_widget_grab_focus(w);
}

bool inside(GtkWidget* w, GtkWidget* container) {
  return w && container && (w == container || gtk_widget_is_ancestor(w, container));
}

const Glib::RefPtr<Gtk::CssProvider>& barrierStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data(".toolkit-modal-barrier { background-color: rgba(0,0,0,0.54); }");
    return p;
  }();
  return provider;
}

}  // namespace

struct ModalHost::Impl {
  ModalHost* self = nullptr;
  Gtk::Overlay* overlay = nullptr;  // null once the overlay is being destroyed
  std::vector<std::shared_ptr<DialogEntry>> entries;  // bottom to top
  GtkWidget* window = nullptr;                         // weak pointer
  gulong keyPressHandler = 0, keyReleaseHandler = 0;
  gulong overlayDestroyHandler = 0;
  sigc::connection focusConnection;

  GtkWindow* currentWindow() const {
    if (!overlay) return nullptr;
    auto* top = gtk_widget_get_toplevel(GTK_WIDGET(overlay->gobj()));
    return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  }

  DialogEntry* topPresented() const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if ((*it)->frame) return it->get();
    return nullptr;
  }

  std::shared_ptr<DialogEntry> find(const DialogEntry* e) const {
    for (auto& s : entries)
      if (s.get() == e) return s;
    return nullptr;
  }

  // The dialog's default control, else its first control that is not its
  // close or cancel control: Enter must not close what just opened.
  void focusInto(DialogEntry& e) {
    if (!e.frame) return;
    e.frame->set_can_focus(false);
    if (e.content && focusDefault(*e.content)) return;
    if (e.frame->child_focus(Gtk::DIR_TAB_FORWARD)) return;
    // Nothing in the dialog takes focus: the dialog itself holds it, so that
    // keys still do not reach the screen below.
    e.frame->set_can_focus(true);
    e.frame->grab_focus();
  }

  // Keys while a dialog is up: only the focus chain of the top dialog and the
  // window's focus-moving bindings see them; mnemonics and accelerators of
  // the screens below do not.
  static gboolean onWindowKey(GtkWidget* window, GdkEventKey* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    DialogEntry* top = impl->topPresented();
    if (!top) return FALSE;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (!inside(focus, GTK_WIDGET(top->frame->gobj()))) {
      impl->focusInto(*top);
      return TRUE;
    }
    if (gtk_window_propagate_key_event(GTK_WINDOW(window), event)) return TRUE;
    if (event->type == GDK_KEY_PRESS && event->keyval == GDK_KEY_Escape) {
      impl->escape(*top);
      return TRUE;
    }
    if (event->type == GDK_KEY_PRESS) gtk_bindings_activate_event(G_OBJECT(window), event);
    return TRUE;
  }

  // Escape does what the dialog's close or cancel control does; a dialog
  // without one closes as a tap outside would close it, or stays when that
  // does not close it either (a decision that must be made).
  void escape(DialogEntry& top) {
    if (Gtk::Widget* cancel = top.content ? findCancelControl(*top.content) : nullptr) {
      if (GTK_IS_BUTTON(cancel->gobj()))
        gtk_button_clicked(GTK_BUTTON(cancel->gobj()));
      else
        gtk_widget_activate(cancel->gobj());
      return;
    }
    if (!top.dismissible) return;
    if (auto entry = find(&top)) self->dismiss(entry);
  }

  void watchWindow() {
    GtkWindow* w = currentWindow();
    if (GTK_WIDGET(w) == window && keyPressHandler) return;
    unwatchWindow();
    if (!w) return;
    addWeak(window, GTK_WIDGET(w));
    keyPressHandler = g_signal_connect(w, "key-press-event", G_CALLBACK(&Impl::onWindowKey), this);
    keyReleaseHandler = g_signal_connect(w, "key-release-event", G_CALLBACK(&Impl::onWindowKey), this);
  }

  void unwatchWindow() {
    if (window) {
      if (keyPressHandler) g_signal_handler_disconnect(window, keyPressHandler);
      if (keyReleaseHandler) g_signal_handler_disconnect(window, keyReleaseHandler);
    }
    keyPressHandler = keyReleaseHandler = 0;
    dropWeak(window);
  }

  // Focus moving through the overlay (Tab, arrows) stays inside the top
  // dialog; at its end the window wraps around into it again.
  bool onOverlayFocus(Gtk::DirectionType direction) {
    DialogEntry* top = topPresented();
    if (!top) return false;
    bool moved = top->frame->child_focus(direction);
    if (!moved) g_signal_stop_emission_by_name(overlay->gobj(), "focus");
    return moved;
  }

  static void onAnchorDestroy(GtkWidget*, gpointer data) {
    auto* e = static_cast<DialogEntry*>(data);
    if (e->host) {
      if (auto entry = e->host->_impl->find(e)) e->host->dismiss(entry);
    }
  }

  // A screen that leaves its navigator is taken out of the widget tree
  // before it is destroyed; its dialogs go at that moment.
  static void onAnchorHierarchy(GtkWidget* anchor, GtkWidget*, gpointer data) {
    auto* e = static_cast<DialogEntry*>(data);
    if (!e->host) return;
    Impl* impl = e->host->_impl.get();
    if (impl->overlay && inside(anchor, GTK_WIDGET(impl->overlay->gobj()))) return;
    if (auto entry = impl->find(e)) e->host->dismiss(entry);
  }

  static void onOverlayDestroy(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->shutdown(); }

  void takeDown(std::shared_ptr<DialogEntry> entry, bool dismissed) {  // by value: it may be the one erased below
    if (!entry->open) return;
    entry->open = false;
    // Dialogs opened from inside this one go with it.
    if (entry->barrier) {
      auto above = entries;
      for (auto it = above.rbegin(); it != above.rend() && *it != entry; ++it) {
        if ((*it)->open && inside((*it)->anchor, GTK_WIDGET(entry->barrier->gobj()))) takeDown(*it, true);
      }
    }
    if (entry->anchor) {
      if (entry->anchorDestroyHandler) g_signal_handler_disconnect(entry->anchor, entry->anchorDestroyHandler);
      if (entry->anchorHierarchyHandler) g_signal_handler_disconnect(entry->anchor, entry->anchorHierarchyHandler);
    }
    entry->anchorDestroyHandler = entry->anchorHierarchyHandler = 0;
    // Kept for giving the focus back to its screen below.
    GtkWidget* anchor = entry->anchor && !gtk_widget_in_destruction(entry->anchor)
                            ? GTK_WIDGET(g_object_ref(entry->anchor))
                            : nullptr;
    dropWeak(entry->anchor);
    std::erase(entries, entry);

    auto onDismiss = std::move(entry->onDismiss);
    entry->onDismiss = nullptr;
    entry->host = nullptr;
    if (dismissed && onDismiss) onDismiss();

    if (entry->content) {
      if (auto* owner = dynamic_cast<Lifetime*>(entry->content)) owner->endLifetime();
    }
    if (entry->barrier && overlay) detail::retireWidget(*entry->barrier);
    entry->barrier = nullptr;
    entry->frame = nullptr;
    entry->content = nullptr;

    restoreFocus(*entry, anchor);
    if (anchor) g_object_unref(anchor);
    dropWeak(entry->previousFocus);
    if (!topPresented()) unwatchWindow();
  }

  void restoreFocus(DialogEntry& closed, GtkWidget* anchor) {
    GtkWindow* w = currentWindow();
    if (!w) return;
    DialogEntry* top = topPresented();
    GtkWidget* previous = closed.previousFocus;
    if (top) {
      if (inside(previous, GTK_WIDGET(top->frame->gobj())))
        refocus(previous);
      else
        focusInto(*top);
      return;
    }
    if (previous && gtk_widget_get_toplevel(previous) == GTK_WIDGET(w) && gtk_widget_is_sensitive(previous) &&
        gtk_widget_get_visible(previous) && !g_object_get_data(G_OBJECT(previous), "toolkit-focus-place-keeper")) {
      refocus(previous);
      return;
    }
    // Nothing usable had the focus before: the screen that opened the
    // dialog takes it, so that the keyboard goes on working there.
    if (anchor && gtk_widget_get_toplevel(anchor) == GTK_WIDGET(w)) {
      if (focusDefault(*Glib::wrap(anchor))) return;
    }
    gtk_window_set_focus(w, nullptr);
  }

  void shutdown() {
    while (!entries.empty()) takeDown(entries.back(), true);
    unwatchWindow();
    focusConnection.disconnect();
    if (overlay && overlayDestroyHandler) g_signal_handler_disconnect(overlay->gobj(), overlayDestroyHandler);
    overlayDestroyHandler = 0;
    overlay = nullptr;
  }
};

ModalHost::ModalHost(Gtk::Overlay& overlay) : _impl(std::make_unique<Impl>()) {
  _impl->self = this;
  _impl->overlay = &overlay;
  _impl->overlayDestroyHandler =
      g_signal_connect(overlay.gobj(), "destroy", G_CALLBACK(&Impl::onOverlayDestroy), _impl.get());
  _impl->focusConnection =
      overlay.signal_focus().connect([impl = _impl.get()](Gtk::DirectionType d) { return impl->onOverlayFocus(d); },
                                     false);
}

ModalHost::~ModalHost() { _impl->shutdown(); }

std::shared_ptr<ModalHost> ModalHost::install(Gtk::Overlay& overlay) {
  if (auto* existing = static_cast<std::shared_ptr<ModalHost>*>(g_object_get_data(G_OBJECT(overlay.gobj()), kHostKey)))
    return *existing;
  std::shared_ptr<ModalHost> host(new ModalHost(overlay));
  g_object_set_data_full(G_OBJECT(overlay.gobj()), kHostKey, new std::shared_ptr<ModalHost>(host),
                         [](gpointer p) { delete static_cast<std::shared_ptr<ModalHost>*>(p); });
  return host;
}

std::shared_ptr<ModalHost> ModalHost::of(const Gtk::Widget& w) {
  for (GtkWidget* cur = const_cast<GtkWidget*>(w.gobj()); cur; cur = gtk_widget_get_parent(cur)) {
    if (auto* h = static_cast<std::shared_ptr<ModalHost>*>(g_object_get_data(G_OBJECT(cur), kHostKey))) return *h;
  }
  if (auto* view = ClientView::of(w)) return install(*view);
  return nullptr;
}

size_t ModalHost::dialogCount() const { return _impl->entries.size(); }

Gtk::Widget* ModalHost::topDialog() const {
  auto* top = _impl->topPresented();
  return top ? top->content : nullptr;
}

void ModalHost::dismissAll() {
  while (!_impl->entries.empty()) _impl->takeDown(_impl->entries.back(), true);
}

std::shared_ptr<DialogEntry> ModalHost::open(Gtk::Widget& anchor, const DialogOptions& options,
                                             std::function<void()> onDismiss) {
  auto entry = std::make_shared<DialogEntry>();
  entry->dismissible = options.barrierDismissible;
  entry->onDismiss = std::move(onDismiss);
  entry->host = this;
  if (!_impl->overlay) {
    // The overlay is going away: nothing can be shown any more.
    entry->open = false;
    if (auto f = std::move(entry->onDismiss)) f();
    return entry;
  }
  addWeak(entry->anchor, anchor.gobj());
  entry->anchorDestroyHandler =
      g_signal_connect(anchor.gobj(), "destroy", G_CALLBACK(&Impl::onAnchorDestroy), entry.get());
  entry->anchorHierarchyHandler =
      g_signal_connect(anchor.gobj(), "hierarchy-changed", G_CALLBACK(&Impl::onAnchorHierarchy), entry.get());
  if (auto* w = _impl->currentWindow()) addWeak(entry->previousFocus, gtk_window_get_focus(w));

  // The barrier takes its place in the stacking order now, so a dialog that
  // opens another while it is being built still ends up below it.
  auto* barrier = Gtk::make_managed<Gtk::EventBox>();
  barrier->set_visible_window(true);
  barrier->set_above_child(false);
  barrier->set_halign(Gtk::ALIGN_FILL);
  barrier->set_valign(Gtk::ALIGN_FILL);
  barrier->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::SCROLL_MASK |
                      Gdk::SMOOTH_SCROLL_MASK | Gdk::POINTER_MOTION_MASK | Gdk::TOUCH_MASK | Gdk::KEY_PRESS_MASK |
                      Gdk::KEY_RELEASE_MASK);
  barrier->get_style_context()->add_class("toolkit-modal-barrier");
  barrier->get_style_context()->add_provider(barrierStyle(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  DialogEntry* raw = entry.get();
  // Only presses on the dimmed area itself count as a tap outside: the
  // event must have happened in the barrier's own window, not in a window of
  // a widget inside the dialog that let it through.
  auto onBarrierItself = [raw](GdkEventButton* ev) {
    return raw->barrier && ev->window && raw->barrier->get_window() && ev->window == raw->barrier->get_window()->gobj();
  };
  barrier->signal_button_press_event().connect([raw, onBarrierItself](GdkEventButton* ev) {
    if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) raw->pressedOnBarrier = onBarrierItself(ev);
    return true;
  });
  barrier->signal_button_release_event().connect([this, raw, onBarrierItself](GdkEventButton* ev) {
    bool tapped = raw->pressedOnBarrier && ev->button == 1 && onBarrierItself(ev);
    raw->pressedOnBarrier = false;
    if (tapped && raw->dismissible) {
      if (auto e = _impl->find(raw)) dismiss(e);
    }
    return true;
  });
  barrier->signal_scroll_event().connect([](GdkEventScroll*) { return true; });
  barrier->signal_motion_notify_event().connect([](GdkEventMotion*) { return true; });
  barrier->signal_touch_event().connect([](GdkEventTouch*) { return true; });
  entry->barrier = barrier;
  _impl->overlay->add_overlay(*barrier);
  // A transient message stays readable above a dialog opened after it.
  for (auto* child : _impl->overlay->get_children())
    if (g_object_get_data(G_OBJECT(child->gobj()), kToastStripKey)) _impl->overlay->reorder_overlay(*child, -1);
  _impl->entries.push_back(entry);
  return entry;
}

void ModalHost::present(const std::shared_ptr<DialogEntry>& entry, Gtk::Widget* content) {
  if (!entry->open) {
    // Closed while it was being built.
    if (content && !content->get_parent()) delete content;
    return;
  }
  if (!content) {
    debugPrint("ModalHost: a dialog builder returned no content; the dialog is dismissed");
    dismiss(entry);
    return;
  }
  auto* frame = Gtk::make_managed<Gtk::EventBox>();
  frame->set_visible_window(false);
  frame->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::SCROLL_MASK | Gdk::TOUCH_MASK);
  frame->signal_button_press_event().connect([](GdkEventButton*) { return true; });
  frame->signal_button_release_event().connect([](GdkEventButton*) { return true; });
  frame->signal_scroll_event().connect([](GdkEventScroll*) { return true; });
  frame->signal_touch_event().connect([](GdkEventTouch*) { return true; });
  auto h = content->get_halign(), v = content->get_valign();
  frame->set_halign(h == Gtk::ALIGN_FILL ? Gtk::ALIGN_CENTER : h);
  frame->set_valign(v == Gtk::ALIGN_FILL ? Gtk::ALIGN_CENTER : v);
  frame->add(*content);
  content->show();
  frame->show();
  entry->frame = frame;
  entry->content = content;
  entry->barrier->add(*frame);
  entry->barrier->show();
  _impl->watchWindow();
  // A dialog opened below the current top (built while another was being
  // built) does not take the focus from it.
  if (_impl->topPresented() == entry.get()) _impl->focusInto(*entry);
}

void ModalHost::close(const std::shared_ptr<DialogEntry>& entry) { _impl->takeDown(entry, false); }

void ModalHost::dismiss(const std::shared_ptr<DialogEntry>& entry) { _impl->takeDown(entry, true); }

}  // namespace toolkit
