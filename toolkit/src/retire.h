#pragma once
// Taking a page or a dialog off screen. The widget leaves its container at
// once and its Lifetime (when it is one) ends at once, so continuations see
// it as gone; a managed widget is deleted on the next loop iteration,
// because the request to leave usually comes from the widget's own signal
// handler, which must be able to return into a live object.

#include <gtkmm/container.h>
#include <gtkmm/widget.h>

#include "toolkit/lifetime.h"
#include "toolkit/main_loop.h"

namespace toolkit::detail {

inline void retireWidget(Gtk::Widget& widget) {
  if (auto* owner = dynamic_cast<Lifetime*>(&widget)) owner->endLifetime();
  // gtkmm hands a managed widget that leaves its container back to us;
  // one owned by C++ code stays with its owner.
  bool managed = widget.is_managed_();
  if (auto* parent = widget.get_parent()) parent->remove(widget);
  if (!managed) return;
  Gtk::Widget* w = &widget;
  postToMain([w] { delete w; });
}

}  // namespace toolkit::detail
