#pragma once
// The USB device panel: while _showUsbManager and SPICE USB is there.

#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class UsbManagerPanel : public SessionOverlay {
 public:
  using SessionOverlay::SessionOverlay;
  Gtk::Widget* build() override { return nullptr; }
};

}  // namespace orvik_webrtc
