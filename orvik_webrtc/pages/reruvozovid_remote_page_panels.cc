// The file and USB panels close themselves through the state, so the
// screen redraws without them.

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"

namespace orvik_webrtc {

void ReruvozovidRemotePageContentState::_closeFileManager() {
  _showFileManager = false;
  _rebuild();
}

void ReruvozovidRemotePageContentState::_closeUsbManager() {
  _showUsbManager = false;
  _rebuild();
}

}  // namespace orvik_webrtc
