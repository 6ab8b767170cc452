#pragma once
// What the session's two on-screen keyboards share in their look: the mode
// buttons of their toolbars and the marking of a latched key or a chosen mode.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <functional>
#include <utility>

namespace orvik_webrtc {

// A toolbar button showing icon and label; onChoose runs on each tap.
inline Gtk::Button* keyboardModeButton(const char* name, const char* label, const char* icon,
                                       std::function<void()> onChoose) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_name(name);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  content->pack_start(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_MENU), Gtk::PACK_SHRINK);
  content->pack_start(*Gtk::make_managed<Gtk::Label>(label), Gtk::PACK_SHRINK);
  b->add(*content);
  b->signal_clicked().connect(std::move(onChoose));
  return b;
}

inline void markActive(Gtk::Widget* w, bool on) {
  if (on) w->get_style_context()->add_class("orvik-active");
  else w->get_style_context()->remove_class("orvik-active");
}

}  // namespace orvik_webrtc
