#pragma once
// The floating control menu: shown while _showMenu and the session is fully ready.

#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class HierarchicalFloatingMenu : public SessionOverlay {
 public:
  using SessionOverlay::SessionOverlay;
  Gtk::Widget* build() override { return nullptr; }
};

}  // namespace orvik_webrtc
