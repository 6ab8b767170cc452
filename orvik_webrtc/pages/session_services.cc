/*
 * Connects the session's concrete services to the small interfaces the session state works with.
 * Factories registered in a provider scope build the services, and thin hook classes translate
 * calls and data between both sides, for instance clipboard sets to and from JSON. The file
 * manager and clipboard hooks share the service instance looked up in the same scope, whereas the
 * USB hook refers to a binding that lives outside it.
 */
#include "orvik_webrtc/pages/session_services.h"

#include <stdexcept>

#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/clipboard_service.h"
#include "orvik_webrtc/services/file_manager_service.h"
#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "spice_usbredir/spice_usbredir_io.h"

namespace orvik_webrtc {
namespace {

// Forwards to the shared service and keeps it alive for as long as the hook is held.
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
  // The callback is installed before monitoring starts, so a change reported right at the start is
  // not lost. A second call replaces the earlier callback.
  void startMonitoring(std::function<void(const Json&)> onChanged) override {
    _service->onClipboardChanged = [onChanged = std::move(onChanged)](const MultiClipboards& set) {
      onChanged(set.toJson());
    };
    _service->startMonitoring();
  }
  // Both arguments are taken by value so that they live in the coroutine while the service works.
  // An exception from the conversion or the service reaches whoever awaits the task.
  toolkit::Task<void> setFromRemote(Json clipboards, std::string messageId) override {
    co_await _service->setFromRemote(MultiClipboards::fromJson(clipboards), std::move(messageId));
  }

 private:
  std::shared_ptr<ClipboardService> _service;
};

// The process-wide SPICE binding as the session uses it.
class UsbHook : public SessionUsb {
 public:
  // Holds a reference only: destroying the hook leaves the binding as it is.
  explicit UsbHook(spice_usbredir::SpiceUsbredir& binding) : _binding(binding) {}
  toolkit::Task<bool> spiceUsbredirInit(std::string spiceConfig) override {
    co_return co_await _binding.spiceUsbredirInit(std::move(spiceConfig));
  }
  void reset() override { _binding.reset(); }

 private:
  spice_usbredir::SpiceUsbredir& _binding;
};

}  // namespace

// The stream provider's factory looks up the signalling service itself, so that service exists
// first whatever is asked for first. The two hooks are registered without a dispose function,
// because the services behind them have their own.
void registerSessionServices(toolkit::Provider& scope,
                             std::function<std::shared_ptr<orvik_i18n::AppLocalizations>()> catalog) {
  scope.registerFactory<ReruvozovidConnectionService>(
      [](toolkit::Provider&) { return std::make_shared<ReruvozovidConnectionService>(); },
      [](ReruvozovidConnectionService& s) { s.dispose(); });
  // Bound to the signalling service of this scope; made once.
  scope.registerFactory<ReruvozovidProvider>(
      [](toolkit::Provider& p) { return std::make_shared<ReruvozovidProvider>(*p.get<ReruvozovidConnectionService>()); },
      [](ReruvozovidProvider& p) { p.dispose(); });
  // Prepares the local file-system view at once.
  scope.registerFactory<FileManagerService>(
      [catalog = std::move(catalog)](toolkit::Provider&) {
        // An empty catalog function is allowed and hands the service a null catalog.
        return std::make_shared<FileManagerService>(catalog ? catalog() : nullptr);
      },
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

// Each call makes a new hook around the same binding, so reset() through one hook affects the
// others as well.
std::shared_ptr<SessionUsb> sessionSpiceUsbredir() {
  return std::make_shared<UsbHook>(spice_usbredir::SpiceUsbredir::instance());
}

}  // namespace orvik_webrtc
