/*
 * Shows short text messages one at a time in a strip along the bottom of a Gtk::Overlay. The host
 * is stored on the overlay as object data, and a lookup climbs from a widget to its ancestors
 * until it finds one. Messages wait in a queue; a non-null _strip means one is showing, and the
 * timer callback retires it and takes the next. Once the overlay is destroyed, a host that callers
 * still hold ignores new messages.
 */
#include "toolkit/toast.h"

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>

#include "retire.h"
#include "toolkit/client_view.h"
#include "toolkit/debug_print.h"
#include "toolkit/text_script.h"
#include "toolkit/theme.h"

namespace toolkit {
namespace {

const char* kHostKey = "toolkit-toast-host";

}  // namespace

ToastHost::ToastHost(Gtk::Overlay& overlay) : _overlay(&overlay) {
  // The handler gets a raw this, so the destructor must disconnect it if the overlay outlives the
  // host.
  _destroyHandler = g_signal_connect(overlay.gobj(), "destroy", G_CALLBACK(&ToastHost::onOverlayDestroy), this);
}

ToastHost::~ToastHost() {
  _timer.cancel();
  if (_overlay && _destroyHandler) g_signal_handler_disconnect(_overlay->gobj(), _destroyHandler);
}

// Dropping _overlay makes show() and showNext() return early, and keeps the destructor from
// touching a dead object.
void ToastHost::onOverlayDestroy(GtkWidget*, gpointer self) {
  auto* host = static_cast<ToastHost*>(self);
  host->_timer.cancel();
  host->_queue.clear();
  host->_strip = nullptr;
  host->_label = nullptr;
  host->_overlay = nullptr;
  host->_destroyHandler = 0;
}

std::shared_ptr<ToastHost> ToastHost::install(Gtk::Overlay& overlay) {
  if (auto* existing = static_cast<std::shared_ptr<ToastHost>*>(g_object_get_data(G_OBJECT(overlay.gobj()), kHostKey)))
    return *existing;
  std::shared_ptr<ToastHost> host(new ToastHost(overlay));
  // The overlay holds its own heap-allocated shared_ptr, deleted along with the object data;
  // copies held by callers can keep the host alive longer.
  g_object_set_data_full(G_OBJECT(overlay.gobj()), kHostKey, new std::shared_ptr<ToastHost>(host),
                         [](gpointer p) { delete static_cast<std::shared_ptr<ToastHost>*>(p); });
  return host;
}

std::shared_ptr<ToastHost> ToastHost::of(const Gtk::Widget& w) {
  for (GtkWidget* cur = const_cast<GtkWidget*>(w.gobj()); cur; cur = gtk_widget_get_parent(cur)) {
    if (auto* h = static_cast<std::shared_ptr<ToastHost>*>(g_object_get_data(G_OBJECT(cur), kHostKey))) return *h;
  }
  // With no host on any ancestor, one is created on the client view, so the first toast needs no
  // earlier install().
  if (auto* view = ClientView::of(w)) return install(*view);
  return nullptr;
}

void ToastHost::show(const std::string& text, ToastOptions options) {
  if (!_overlay) return;
  _queue.push_back({text, options});
  // With A showing, B and C only queue up; A's timer brings up B, then B's brings up C.
  if (!_strip) showNext();
}

std::string ToastHost::currentText() const { return _label ? std::string(_label->get_text()) : std::string(); }

void ToastHost::showNext() {
  if (!_overlay || _queue.empty()) return;
  Item item = std::move(_queue.front());
  _queue.pop_front();

  // No widget of the strip has a window of its own: a pass-through overlay
  // child only lets input through where no child window catches it.
  auto style = Gtk::CssProvider::create();
  try {
    style->load_from_data(".toolkit-toast { background-color: " + theme::cssColor(item.options.background) +
                          "; } label { color: white; }");
  } catch (const Glib::Error& e) {
    debugPrint("Toast: style rejected: " + std::string(e.what()));
  }
  _strip = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  _strip->set_halign(Gtk::ALIGN_FILL);
  _strip->set_valign(Gtk::ALIGN_END);
  _strip->get_style_context()->add_class("toolkit-toast");
  _strip->get_style_context()->add_provider(style, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  _label = Gtk::make_managed<Gtk::Label>(item.text);
  _label->set_xalign(0);
  _label->set_line_wrap(true);
  keepWordsWhole(*_label);
  _label->set_margin_start(16);
  _label->set_margin_end(16);
  _label->set_margin_top(14);
  _label->set_margin_bottom(14);
  // A provider added to a style context does not reach child widgets, so the label needs it too.
  _label->get_style_context()->add_provider(style, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  _strip->pack_start(*_label, true, true);
  g_object_set_data(G_OBJECT(_strip->gobj()), kToastStripKey, GINT_TO_POINTER(1));
  _overlay->add_overlay(*_strip);
  _overlay->set_overlay_pass_through(*_strip, true);
  _strip->show_all();
  _timer.start(item.options.durationMs, [this] {
    // Hiding comes first because showNext() overwrites _strip. With an empty queue _strip stays
    // null, so the next show() displays at once.
    hideCurrent();
    showNext();
  });
}

void ToastHost::hideCurrent() {
  if (_strip && _overlay) detail::retireWidget(*_strip);
  _strip = nullptr;
  _label = nullptr;
}

void ToastHost::clear() {
  _queue.clear();
  _timer.cancel();
  hideCurrent();
}

void showToast(const Gtk::Widget& anchor, const std::string& text, ToastOptions options) {
  auto host = ToastHost::of(anchor);
  if (!host) {
    debugPrint("Toast dropped, no window to show it in: " + text);
    return;
  }
  host->show(text, options);
}

}  // namespace toolkit
