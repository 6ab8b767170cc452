#pragma once
// The file-transfer panel: while _showFileManager.

#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class FileManagerPanel : public SessionOverlay {
 public:
  using SessionOverlay::SessionOverlay;
  Gtk::Widget* build() override { return nullptr; }
};

}  // namespace orvik_webrtc
