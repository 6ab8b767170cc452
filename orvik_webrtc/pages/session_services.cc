#include "orvik_webrtc/pages/session_services.h"

#include <stdexcept>

#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/clipboard_service.h"
#include "orvik_webrtc/services/file_manager_service.h"
#include "orvik_webrtc/services/reruvozovid_connection_service.h"

namespace orvik_webrtc {
namespace {

class FileManagerHook : public SessionFileManager {
 public:
  explicit FileManagerHook(std::shared_ptr<FileManagerService> service) : _service(std::move(service)) {}
  void attach(ReruvozovidConnectionService& connection) override { _service->attachTo(connection); }

 private:
  std::shared_ptr<FileManagerService> _service;
};

class ClipboardHook : public SessionClipboard {
 public:
  explicit ClipboardHook(std::shared_ptr<ClipboardService> service) : _service(std::move(service)) {}
  void startMonitoring(std::function<void(const Json&)> onChanged) override {
    _service->onClipboardChanged = [onChanged = std::move(onChanged)](const MultiClipboards& set) {
      onChanged(set.toJson());
    };
    _service->startMonitoring();
  }
  toolkit::Task<void> setFromRemote(Json clipboards, std::string messageId) override {
    co_await _service->setFromRemote(MultiClipboards::fromJson(clipboards), std::move(messageId));
  }

 private:
  std::shared_ptr<ClipboardService> _service;
};

}  // namespace

void registerSessionServices(toolkit::Provider& scope) {
  scope.registerFactory<ReruvozovidConnectionService>(
      [](toolkit::Provider&) { return std::make_shared<ReruvozovidConnectionService>(); },
      [](ReruvozovidConnectionService& s) { s.dispose(); });
  // Bound to the signalling service of this scope; made once.
  scope.registerFactory<ReruvozovidProvider>(
      [](toolkit::Provider& p) { return std::make_shared<ReruvozovidProvider>(*p.get<ReruvozovidConnectionService>()); },
      [](ReruvozovidProvider& p) { p.dispose(); });
  // Prepares the local file-system view at once.
  scope.registerFactory<FileManagerService>([](toolkit::Provider&) { return std::make_shared<FileManagerService>(); },
                                            [](FileManagerService& s) { s.dispose(); });
  // Monitoring stays off until the session is ready.
  scope.registerFactory<ClipboardService>([](toolkit::Provider&) { return std::make_shared<ClipboardService>(); },
                                          [](ClipboardService& s) { s.dispose(); });
  // What the session state sees of the two.
  scope.registerFactory<SessionFileManager>([](toolkit::Provider& p) {
    return std::make_shared<FileManagerHook>(p.get<FileManagerService>());
  });
  scope.registerFactory<SessionClipboard>([](toolkit::Provider& p) {
    return std::make_shared<ClipboardHook>(p.get<ClipboardService>());
  });
}

std::shared_ptr<SessionUsb> sessionSpiceUsbredir() {
  // The SPICE USB binding joins here.
  throw std::runtime_error("SPICE USB redirection is not part of this build");
}

}  // namespace orvik_webrtc
