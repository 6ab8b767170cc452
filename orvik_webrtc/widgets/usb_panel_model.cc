/*
 * Runs status loads and device connects and disconnects as detached coroutines that write their
 * results into a shared Core, then call notify() to have them drawn. start() issues the first load
 * and subscribes to the status stream, which writes into the same Core, so the status that arrives
 * last is the one shown. A device call that returns while the panel is up goes on to a load of its
 * own. Since the model may be destroyed during any co_await, shown is tested again after each one
 * before Core is changed.
 */
#include "orvik_webrtc/widgets/usb_panel_model.h"

#include <orvik_log/log_service.h>
#include <toolkit/main_loop.h>

#include <cstdio>
#include <exception>

namespace orvik_webrtc {

namespace {

using Core = UsbPanelModel::Core;

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

// Holds only a reference, so the SpiceUsbredir must outlive the binding and every coroutine that
// still shares it.
class RealBinding : public UsbPanelBinding {
 public:
  explicit RealBinding(spice_usbredir::SpiceUsbredir& b) : _b(b) {}
  toolkit::Task<std::optional<SpiceUsbredirStatus>> getStatus() override { return _b.getStatus(); }
  toolkit::Broadcast<SpiceUsbredirStatus>& statusStream() override { return _b.statusStream(); }
  toolkit::Task<bool> connectDevice(std::string id) override { return _b.connectDevice(std::move(id)); }
  toolkit::Task<bool> disconnectDevice(std::string id) override { return _b.disconnectDevice(std::move(id)); }

 private:
  spice_usbredir::SpiceUsbredir& _b;
};

// Free coroutines holding the core: they outlive the panel and only stop
// touching what it shows.
toolkit::Task<void> runLoad(std::shared_ptr<UsbPanelBinding> binding, std::shared_ptr<Core> core, bool keepError) {
  if (core->shown) {
    core->isLoading = true;
    if (!keepError) core->errorMessage.reset();
    core->notify();
  }
  std::optional<SpiceUsbredirStatus> status;
  try {
    status = co_await binding->getStatus();
  } catch (...) {
    const std::string text = toolkit::errorMessage(std::current_exception());
    logger().error("Failed to load USB status: " + text);
    if (core->shown) {
      // The previous status stays, so the device list remains visible beside the error.
      core->isLoading = false;
      core->errorMessage = UsbPanelError{UsbPanelErrorKind::loadStatusFailed, text};
      core->notify();
    }
    co_return;
  }
  if (!core->shown) co_return;
  // An empty result replaces the old status too: devices() turns empty and the counts fall to 0.
  core->status = status;
  core->isLoading = false;
  if (!status) core->errorMessage = UsbPanelError{UsbPanelErrorKind::unableToGetUsbStatus, {}};
  logger().info("fresh load USB status: " + (status ? status->toString() : std::string("null")));
  core->notify();
}

// device is taken by value because the caller's reference may be gone when the coroutine resumes.
toolkit::Task<void> runDeviceCall(std::shared_ptr<UsbPanelBinding> binding, std::shared_ptr<Core> core,
                                  UsbDeviceInfo device, bool connect) {
  if (core->shown) {
    core->operations.insert(device.id);
    core->errorMessage.reset();
    core->notify();
  }
  try {
    const bool ok = connect ? co_await binding->connectDevice(device.id) : co_await binding->disconnectDevice(device.id);
    if (ok) {
      logger().info((connect ? "USB 已连接: " : "USB 已断开: ") + device.description);
    } else if (core->shown) {
      core->errorMessage = UsbPanelError{
          connect ? UsbPanelErrorKind::connectDeviceFailed : UsbPanelErrorKind::disconnectDeviceFailed,
          device.description};
    }
    // After a refusal (ok false) keepError is true, otherwise the reload would wipe the message
    // just set. A reload that itself fails still replaces it.
    if (core->shown) co_await runLoad(binding, core, !ok);
  } catch (...) {
    const std::string text = toolkit::errorMessage(std::current_exception());
    logger().error((connect ? "USB connect error: " : "USB disconnect error: ") + text);
    if (core->shown)
      core->errorMessage = UsbPanelError{
          connect ? UsbPanelErrorKind::connectDeviceError : UsbPanelErrorKind::disconnectDeviceError, text};
  }
  if (core->shown) {
    // Erases one entry, not the key: with two calls running for the same id, the first to finish
    // leaves a count of 1 and the device stays marked as busy.
    auto it = core->operations.find(device.id);
    if (it != core->operations.end()) core->operations.erase(it);
    core->notify();
  }
}

}  // namespace

std::shared_ptr<UsbPanelBinding> usbPanelBinding(spice_usbredir::SpiceUsbredir& binding) {
  return std::make_shared<RealBinding>(binding);
}

std::string formatVidPid(int vendorId, int productId) {
  char text[32];
  // The masks keep the low 16 bits, so -1 prints as FFFF and each half stays at four digits.
  std::snprintf(text, sizeof text, "%04X:%04X", vendorId & 0xffff, productId & 0xffff);
  return text;
}

UsbPanelModel::UsbPanelModel(std::shared_ptr<UsbPanelBinding> binding)
    : _binding(std::move(binding)), _core(std::make_shared<Core>()) {
  // Captures this, so the destructor must clear it: running coroutines can keep the Core alive
  // longer than the model.
  _core->changed = [this] {
    if (onChanged) onChanged();
  };
}

UsbPanelModel::~UsbPanelModel() {
  _core->shown = false;
  _core->changed = nullptr;
  _statusSubscription.cancel();
}

void UsbPanelModel::start() {
  loadStatus();
  _statusSubscription = _binding->statusStream().listen(
      [core = _core](const SpiceUsbredirStatus& status) {
        if (!core->shown) return;
        core->status = status;
        core->isLoading = false;
        core->notify();
      },
      [core = _core](std::exception_ptr e) {
        if (!core->shown) return;
        core->errorMessage = UsbPanelError{UsbPanelErrorKind::usbStatusUpdateError, toolkit::errorMessage(e)};
        core->notify();
      });
}

void UsbPanelModel::loadStatus() { runLoad(_binding, _core, false).detach(); }

void UsbPanelModel::connectDevice(const UsbDeviceInfo& device) { runDeviceCall(_binding, _core, device, true).detach(); }

void UsbPanelModel::disconnectDevice(const UsbDeviceInfo& device) {
  runDeviceCall(_binding, _core, device, false).detach();
}

void UsbPanelModel::clearError() {
  _core->errorMessage.reset();
  _core->notify();
}

const std::vector<UsbDeviceInfo>& UsbPanelModel::devices() const {
  // Static, so the returned reference stays valid when there is no status.
  static const std::vector<UsbDeviceInfo> none;
  return _core->status ? _core->status->devices : none;
}

}  // namespace orvik_webrtc
