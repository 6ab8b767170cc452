#pragma once
// The secure keyboard: while _showSecureKeyboard and SPICE USB is ready.

#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class SecureKeyboard : public SessionOverlay {
 public:
  using SessionOverlay::SessionOverlay;
  Gtk::Widget* build() override { return nullptr; }
};

}  // namespace orvik_webrtc
