#pragma once
// The USB device panel's state and flows, apart from its widget: the last
// status (from a load or the binding's once-a-second stream), the loading
// flag, the error of the last failed step and the devices whose redirect or
// release is running. The widget draws it and calls its intents.
//
// Work started by the panel runs to its end after the panel is gone (the
// binding is still called and the log lines are written) but changes
// nothing: the shown flag is shared with the running coroutines.

#include <toolkit/broadcast.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "spice_usbredir/spice_usbredir_io.h"

namespace orvik_webrtc {

using spice_usbredir::SpiceUsbredirStatus;
using spice_usbredir::UsbDeviceInfo;

// What the panel uses of the SPICE binding.
class UsbPanelBinding {
 public:
  virtual ~UsbPanelBinding() = default;
  virtual toolkit::Task<std::optional<SpiceUsbredirStatus>> getStatus() = 0;
  virtual toolkit::Broadcast<SpiceUsbredirStatus>& statusStream() = 0;
  virtual toolkit::Task<bool> connectDevice(std::string deviceId) = 0;
  virtual toolkit::Task<bool> disconnectDevice(std::string deviceId) = 0;
};

// The process-wide binding.
std::shared_ptr<UsbPanelBinding> usbPanelBinding(spice_usbredir::SpiceUsbredir& binding);

// The error box's content: which catalog text, with which argument.
enum class UsbPanelErrorKind {
  unableToGetUsbStatus,
  loadStatusFailed,
  connectDeviceFailed,
  connectDeviceError,
  disconnectDeviceFailed,
  disconnectDeviceError,
  usbStatusUpdateError,
};

struct UsbPanelError {
  UsbPanelErrorKind kind;
  std::string argument;  // error text or device description; empty for unableToGetUsbStatus
  bool operator==(const UsbPanelError&) const = default;
};

// "00FF:000A": vendor and product id, four upper-case hex digits each.
std::string formatVidPid(int vendorId, int productId);

class UsbPanelModel {
 public:
  explicit UsbPanelModel(std::shared_ptr<UsbPanelBinding> binding);
  ~UsbPanelModel();
  UsbPanelModel(const UsbPanelModel&) = delete;
  UsbPanelModel& operator=(const UsbPanelModel&) = delete;

  // Runs after every change of what the panel shows.
  std::function<void()> onChanged;

  // Starts the first load and follows the status stream.
  void start();

  // Intents.
  void loadStatus();
  void connectDevice(const UsbDeviceInfo& device);
  void disconnectDevice(const UsbDeviceInfo& device);
  void clearError();

  // What is drawn.
  const std::optional<SpiceUsbredirStatus>& status() const { return _core->status; }
  bool isLoading() const { return _core->isLoading; }
  const std::optional<UsbPanelError>& errorMessage() const { return _core->errorMessage; }
  bool operationInProgress(const std::string& deviceId) const { return _core->operations.count(deviceId) > 0; }
  const std::vector<UsbDeviceInfo>& devices() const;
  bool spiceConnected() const { return _core->status && _core->status->spiceConnected; }
  int availableChannels() const { return _core->status ? _core->status->usbAvailableChannels : 0; }
  int connectedCount() const { return _core->status ? _core->status->usbConnectedDevices : 0; }
  int maxChannels() const { return _core->status ? _core->status->usbMaxChannels : 0; }
  bool channelsFull() const { return availableChannels() == 0 && maxChannels() > 0; }
  bool canConnect(const UsbDeviceInfo& d) const { return !d.isConnected && availableChannels() >= 1; }
  bool canDisconnect(const UsbDeviceInfo& d) const { return d.isConnected; }

  struct Core {
    bool shown = true;
    std::optional<SpiceUsbredirStatus> status;
    bool isLoading = true;
    std::optional<UsbPanelError> errorMessage;
    std::multiset<std::string> operations;
    std::function<void()> changed;
    void notify() {
      if (shown && changed) changed();
    }
  };

 private:
  std::shared_ptr<UsbPanelBinding> _binding;
  std::shared_ptr<Core> _core;
  toolkit::Subscription _statusSubscription;
};

}  // namespace orvik_webrtc
