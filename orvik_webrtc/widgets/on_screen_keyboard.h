#pragma once
// The soft keyboard: present once fully ready, shown while _virtualKeyboardVisible.

#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class OnScreenKeyboard : public SessionOverlay {
 public:
  using SessionOverlay::SessionOverlay;
  Gtk::Widget* build() override { return nullptr; }
};

}  // namespace orvik_webrtc
