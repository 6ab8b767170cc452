#pragma once
// The statistics window: while _showStats and fully ready; reads _statsNotifier.

#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class StatsFloatingWindow : public SessionOverlay {
 public:
  using SessionOverlay::SessionOverlay;
  Gtk::Widget* build() override { return nullptr; }
};

}  // namespace orvik_webrtc
