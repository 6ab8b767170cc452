#include "orvik_webrtc/pages/session_services.h"

#include <stdexcept>

#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/reruvozovid_connection_service.h"

namespace orvik_webrtc {

void registerSessionServices(toolkit::Provider& scope) {
  scope.registerFactory<ReruvozovidConnectionService>(
      [](toolkit::Provider&) { return std::make_shared<ReruvozovidConnectionService>(); },
      [](ReruvozovidConnectionService& s) { s.dispose(); });
  // Bound to the signalling service of this scope; made once.
  scope.registerFactory<ReruvozovidProvider>(
      [](toolkit::Provider& p) { return std::make_shared<ReruvozovidProvider>(*p.get<ReruvozovidConnectionService>()); },
      [](ReruvozovidProvider& p) { p.dispose(); });
  // The file manager (SessionFileManager) and the clipboard
  // (SessionClipboard) join the session here, registered by type once their
  // services are part of the build; until then the state goes on without.
}

std::shared_ptr<SessionUsb> sessionSpiceUsbredir() {
  // The SPICE USB binding joins here.
  throw std::runtime_error("SPICE USB redirection is not part of this build");
}

}  // namespace orvik_webrtc
