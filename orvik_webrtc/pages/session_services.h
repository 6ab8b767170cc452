#pragma once
// The session's services as the page's provider set offers them to the
// state, the body and the overlays, each found by type, made at its first
// lookup and disposed when the page goes: the signalling service, the stream
// provider bound to it, and the hooks of the file manager, the clipboard and
// SPICE USB redirection.

#include <toolkit/provider.h>

#include <functional>
#include <memory>

#include "orvik_webrtc/pages/session_host.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik_webrtc {

// The file service shows its texts in the catalog `catalog` answers, asked
// when the service is first looked up.
void registerSessionServices(toolkit::Provider& scope,
                             std::function<std::shared_ptr<orvik_i18n::AppLocalizations>()> catalog);

// The process-wide SPICE USB binding; throws when it cannot be had.
std::shared_ptr<SessionUsb> sessionSpiceUsbredir();

}  // namespace orvik_webrtc
