#pragma once
// SpiceUsbredir: the client's binding to libspice-usbredir.so, opened at run
// time. One per process (instance()); it holds at most one native connection,
// started by spiceUsbredirInit with the text of a "[virt-viewer]" connection
// file and ended by reset. It redirects local USB devices to the virtual
// machine and sends PC scancodes and the lock-key state on the SPICE inputs
// channel. Everything is called on the event loop; the calls that wait for
// the network run in a worker thread and answer on the loop.
//
// The connection text carries the SPICE password: it is handed to the
// library and never printed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "toolkit/broadcast.h"
#include "toolkit/task.h"
#include "toolkit/timer.h"

namespace spice_usbredir {

// Misuse of the binding. Its text is "Bad state: " and the message.
class StateError : public std::logic_error {
 public:
  explicit StateError(const std::string& message) : std::logic_error("Bad state: " + message), _message(message) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

// Any other failure. Its text is "Exception: " and the message.
class SpiceUsbredirException : public std::runtime_error {
 public:
  explicit SpiceUsbredirException(const std::string& message)
      : std::runtime_error("Exception: " + message), _message(message) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

// ---- the library's records, read in place ---------------------------------

struct GListNative {
  const void* data;
  const GListNative* next;
  const GListNative* prev;
};

struct UsbDeviceNative {
  const char* id;
  uint16_t vendor_id;
  uint16_t product_id;
  const char* description;
  int32_t connected;
};

struct SpiceUsbredirStatusNative {
  int32_t connected;
  const char* url;
  int32_t total_devices;
  int32_t connected_devices;
  int32_t max_channels;
  int32_t available_channels;
  const GListNative* devices;
};

// ---- models ---------------------------------------------------------------

using DeviceField = std::variant<std::string, int, bool>;
using DeviceMap = std::map<std::string, DeviceField>;

struct UsbDeviceInfo {
  std::string id;
  int vendorId = 0;
  int productId = 0;
  std::string description;
  bool isConnected = false;

  // From a map of parseDeviceList; a missing or wrongly typed entry throws
  // SpiceUsbredirException.
  static UsbDeviceInfo fromMap(const DeviceMap& map);
  std::string toString() const;
  bool operator==(const UsbDeviceInfo&) const = default;
};

struct SpiceUsbredirStatus {
  bool spiceConnected = false;
  std::optional<std::string> spiceUrl;
  int usbTotalDevices = 0;
  int usbConnectedDevices = 0;
  int usbMaxChannels = 0;
  int usbAvailableChannels = 0;
  std::vector<UsbDeviceInfo> devices;

  std::string toString() const;
};

// A NUL-terminated UTF-8 text; nullopt for a null pointer. Text that is not
// valid UTF-8 throws SpiceUsbredirException.
std::optional<std::string> readCString(const char* text);

// The device list from its first node, as maps with "id", "vendor_id",
// "product_id", "description" and "connected", in list order. Nodes without
// data are skipped; a missing id reads as "", a missing description as
// "Unknown Device".
std::vector<DeviceMap> parseDeviceList(const GListNative* first);

// One status record turned into a status; nullopt (after a console line)
// when it cannot be read, and for a null record.
std::optional<SpiceUsbredirStatus> parseStatus(const SpiceUsbredirStatusNative* record);

// ---- scancodes --------------------------------------------------------------

struct ScancodeResult {
  int scancode = 0;  // PC scancode set 1 make code; 0: no key types it
  bool needShift = false;
  bool operator==(const ScancodeResult&) const = default;
};

struct SpiceScancode {
  // The key that types one character on a US layout.
  static ScancodeResult charToScancode(std::string_view character);

  // Extended keys travel with their 0xe0 prefix: written as one number,
  // 0xe0 in the second byte and the make code in the first.
  static constexpr uint32_t extended(uint32_t makeCode) { return 0xe000u | (makeCode & 0xffu); }
  static constexpr uint32_t kUp = 0xe048, kDown = 0xe050, kLeft = 0xe04b, kRight = 0xe04d;
  static constexpr uint32_t kInsert = 0xe052, kDelete = 0xe053, kHome = 0xe047, kEnd = 0xe04f;
  static constexpr uint32_t kPageUp = 0xe049, kPageDown = 0xe051;
  static constexpr uint32_t kLeftWin = 0xe05b, kRightWin = 0xe05c;
  static constexpr uint32_t kRightCtrl = 0xe01d, kRightAlt = 0xe038;
  static constexpr uint32_t kKeypadEnter = 0xe01c, kKeypadSlash = 0xe035;
};

// ---- the binding --------------------------------------------------------------

class SpiceUsbredir {
 public:
  // The binding, created (library opened, its functions resolved) on first
  // use. A failure throws and leaves no binding, so the next call tries again.
  static SpiceUsbredir& instance();

  SpiceUsbredir(const SpiceUsbredir&) = delete;
  SpiceUsbredir& operator=(const SpiceUsbredir&) = delete;

  // Connects to the SPICE server of a "[virt-viewer]" connection text. True
  // once the library accepted it (having waited up to 10 s for the USB
  // channels); false when it refused. StateError while a connection exists.
  toolkit::Task<bool> spiceUsbredirInit(std::string connectionText);

  // One status read; nullopt without a connection or when none can be read.
  toolkit::Task<std::optional<SpiceUsbredirStatus>> getStatus();

  // One status a second while a connection exists. No replay, no errors.
  toolkit::Broadcast<SpiceUsbredirStatus>& statusStream() { return _statusStream; }

  // Redirect a device (an id from a status) to the virtual machine, or give
  // it back. StateError without a connection.
  toolkit::Task<bool> connectDevice(std::string deviceId);
  toolkit::Task<bool> disconnectDevice(std::string deviceId);

  bool inputsAvailable() const;

  // Set-1 make codes, an extended key as SpiceScancode::extended(code). They
  // do nothing without a connection.
  void keyPress(uint32_t scancode);
  void keyRelease(uint32_t scancode);
  void keyClick(uint32_t scancode);
  // The SPICE inputs channel's lock bits: Scroll 1, Num 2, Caps 4.
  void setKeyLocks(uint32_t mask);

  // Ends the connection, if any. Safe at any time.
  void reset();

 private:
  SpiceUsbredir();
  struct Library;
  struct Native;

  bool connected() const;
  void startStatusUpdates();
  void updateStatus();
  toolkit::Task<bool> waitForUsbReady();
  toolkit::Task<bool> deviceCall(std::string deviceId, bool connect);
  void retire(const std::shared_ptr<Native>& native);
  void finishCall(const std::shared_ptr<Native>& native);

  std::unique_ptr<Library> _library;
  std::shared_ptr<Native> _native;  // the connection, if any
  toolkit::PeriodicTimer _statusTimer;
  uint64_t _pollGeneration = 0;
  toolkit::Broadcast<SpiceUsbredirStatus> _statusStream;
};

}  // namespace spice_usbredir
