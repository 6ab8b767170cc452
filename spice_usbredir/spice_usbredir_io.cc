/*
 * Binds the client to libspice-usbredir.so at run time and turns the library's C records into C++
 * values. A single binding object holds the resolved functions and at most one current native
 * instance. Connect and device calls block, so each runs in a detached thread and answers through
 * a promise, while a count of calls in flight decides when a reset instance may be freed. Status
 * passes from the native record through maps into a typed value, on request or from a one-second
 * timer feeding the stream. The shared state has no locks and belongs to the main loop.
 */
#include "spice_usbredir/spice_usbredir_io.h"

#include <dlfcn.h>
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <utility>

#include "toolkit/debug_print.h"
#include "toolkit/future.h"
#include "toolkit/main_loop.h"

namespace spice_usbredir {

static_assert(sizeof(void*) == 8, "the library's records are laid out for 64-bit platforms");
static_assert(offsetof(SpiceUsbredirStatusNative, connected) == 0);
// The url pointer is aligned to 8, which leaves four bytes of padding after the 32-bit connected.
// A changed member that shifts any of these offsets stops the build instead of misreading the
// library's memory.
static_assert(offsetof(SpiceUsbredirStatusNative, url) == 8);
static_assert(offsetof(SpiceUsbredirStatusNative, total_devices) == 16);
static_assert(offsetof(SpiceUsbredirStatusNative, connected_devices) == 20);
static_assert(offsetof(SpiceUsbredirStatusNative, max_channels) == 24);
static_assert(offsetof(SpiceUsbredirStatusNative, available_channels) == 28);
static_assert(offsetof(SpiceUsbredirStatusNative, devices) == 32);
static_assert(offsetof(GListNative, data) == 0 && offsetof(GListNative, next) == 8 &&
              offsetof(GListNative, prev) == 16 && sizeof(GListNative) == 24);
static_assert(offsetof(UsbDeviceNative, id) == 0);
static_assert(offsetof(UsbDeviceNative, vendor_id) == 8);
static_assert(offsetof(UsbDeviceNative, product_id) == 10);
static_assert(offsetof(UsbDeviceNative, description) == 16);
static_assert(offsetof(UsbDeviceNative, connected) == 24);

namespace {

std::string hex(int value) {
  // Eight digits and the NUL are the most a 32-bit value needs. The cast makes a negative number
  // print as its two's complement, so -1 gives ffffffff.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value));
  return buf;
}

// Looks up one entry and insists on the exact variant type: a bool under "vendor_id" throws and is
// not converted to a number. The type argument serves only the message. The reference points into
// the map and is valid only as long as the map's entry.
template <class T>
const T& field(const DeviceMap& map, const char* key, const char* type) {
  auto it = map.find(key);
  if (it == map.end()) throw SpiceUsbredirException(std::string("UsbDeviceInfo: no \"") + key + "\" entry");
  const T* value = std::get_if<T>(&it->second);
  if (!value) throw SpiceUsbredirException(std::string("UsbDeviceInfo: \"") + key + "\" is not " + type);
  return *value;
}

}  // namespace

// ---- models -------------------------------------------------------------------

UsbDeviceInfo UsbDeviceInfo::fromMap(const DeviceMap& map) {
  UsbDeviceInfo info;
  info.id = field<std::string>(map, "id", "a text");
  info.vendorId = field<int>(map, "vendor_id", "an int");
  info.productId = field<int>(map, "product_id", "an int");
  info.description = field<std::string>(map, "description", "a text");
  info.isConnected = field<bool>(map, "connected", "a bool");
  return info;
}

// The ids are printed in hexadecimal, as USB ids usually are written: 1133 appears as 0x46d.
std::string UsbDeviceInfo::toString() const {
  return "UsbDeviceInfo(id: " + id + ", vendorId: 0x" + hex(vendorId) + ", productId: 0x" + hex(productId) +
         ", description: " + description + ", isConnected: " + (isConnected ? "true" : "false") + ")";
}

std::string SpiceUsbredirStatus::toString() const {
  return std::string("SpiceUsbredirStatus(spiceConnected: ") + (spiceConnected ? "true" : "false") +
         ", spiceUrl: " + (spiceUrl ? *spiceUrl : "null") + ", usbTotalDevices: " + std::to_string(usbTotalDevices) +
         ", usbConnectedDevices: " + std::to_string(usbConnectedDevices) +
         ", usbMaxChannels: " + std::to_string(usbMaxChannels) +
         ", usbAvailableChannels: " + std::to_string(usbAvailableChannels) +
         ", devices: " + std::to_string(devices.size()) + ")";
}

std::optional<std::string> readCString(const char* text) {
  if (!text) return std::nullopt;
  const char* end = nullptr;
  // A length of -1 checks up to the NUL. On failure end points at the first bad byte, so two good
  // letters followed by a stray 0xff report offset 2.
  if (!g_utf8_validate(text, -1, &end)) {
    throw SpiceUsbredirException("Invalid UTF-8 byte at offset " + std::to_string(end - text));
  }
  return std::string(text);
}

std::vector<DeviceMap> parseDeviceList(const GListNative* first) {
  std::vector<DeviceMap> devices;
  // Follows only the next pointers, so the caller has to pass the first node; nodes ahead of a
  // later one would be missed.
  for (const GListNative* node = first; node; node = node->next) {
    if (!node->data) continue;
    const auto* device = static_cast<const UsbDeviceNative*>(node->data);
    DeviceMap map;
    map["id"] = readCString(device->id).value_or("");
    // Widened from 16 bits without a sign, so 0xffff becomes 65535 and never a negative number.
    map["vendor_id"] = static_cast<int>(device->vendor_id);
    map["product_id"] = static_cast<int>(device->product_id);
    // The default replaces a null pointer only; an empty description stays empty.
    map["description"] = readCString(device->description).value_or("Unknown Device");
    // The comparison stores a bool, the type fromMap asks for under this key; the raw int32_t
    // would be refused there.
    map["connected"] = device->connected != 0;
    devices.push_back(std::move(map));
  }
  return devices;
}

std::optional<SpiceUsbredirStatus> parseStatus(const SpiceUsbredirStatusNative* record) {
  if (!record) return std::nullopt;
  try {
    SpiceUsbredirStatus status;
    // One unreadable string in any device throws out of this loop and gives up the whole status,
    // so a caller gets either a complete status or none. The temporary list lives until the loop
    // ends.
    for (const DeviceMap& map : parseDeviceList(record->devices)) status.devices.push_back(UsbDeviceInfo::fromMap(map));
    status.spiceConnected = record->connected != 0;
    status.spiceUrl = readCString(record->url);
    status.usbTotalDevices = record->total_devices;
    status.usbConnectedDevices = record->connected_devices;
    status.usbMaxChannels = record->max_channels;
    status.usbAvailableChannels = record->available_channels;
    return status;
  } catch (...) {
    toolkit::debugPrint("Error parsing status: " + toolkit::errorMessage(std::current_exception()));
    return std::nullopt;
  }
}

// ---- scancodes -------------------------------------------------------------------

ScancodeResult SpiceScancode::charToScancode(std::string_view character) {
  // The size is in bytes, so an empty text and any character outside ASCII, such as a two-byte
  // "é", give scancode 0.
  if (character.size() != 1) return {};
  const char c = character[0];
  // Set-1 make codes of the letter keys, a to z.
  static constexpr int kLetters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                       49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (c >= 'a' && c <= 'z') return {kLetters[c - 'a'], false};
  if (c >= 'A' && c <= 'Z') return {kLetters[c - 'A'], true};
  // The digit row starts at code 2: '1' gives 2 and '9' gives 10. '0' sits to the right of '9'
  // with code 11, out of character order, and so is in the table below.
  if (c >= '1' && c <= '9') return {c - '1' + 2, false};
  struct Key {
    char c;
    int code;
    bool shift;
  };
  // A shifted symbol repeats the code of its key with shift set: '!' has code 2, the same as '1'.
  static constexpr Key kOthers[] = {
      {'0', 11, false}, {' ', 57, false},  {'-', 12, false}, {'=', 13, false}, {'[', 26, false}, {']', 27, false},
      {'\\', 43, false}, {';', 39, false}, {'\'', 40, false}, {'`', 41, false}, {',', 51, false}, {'.', 52, false},
      {'/', 53, false}, {'!', 2, true},    {'@', 3, true},    {'#', 4, true},    {'$', 5, true},    {'%', 6, true},
      {'^', 7, true},   {'&', 8, true},    {'*', 9, true},    {'(', 10, true},   {')', 11, true},   {'_', 12, true},
      {'+', 13, true},  {'{', 26, true},   {'}', 27, true},   {'|', 43, true},   {':', 39, true},   {'"', 40, true},
      {'~', 41, true},  {'<', 51, true},   {'>', 52, true},   {'?', 53, true},
  };
  for (const Key& key : kOthers)
    if (key.c == c) return {key.code, key.shift};
  // Control characters such as newline and tab end here as well, with scancode 0.
  return {};
}

// ---- the library ---------------------------------------------------------------------

struct SpiceUsbredir::Library {
  using Instance = void*;
  using Slot = void**;
  // No destructor closes this. The binding that owns the Library lasts as long as the process, so
  // worker threads can go on calling through the pointers below.
  void* handle = nullptr;

  // The signatures are written by hand and have to match the library's exactly, as a lookup by
  // name checks no types.
  Instance (*_spiceUsbredirNew)() = nullptr;
  void (*_spiceUsbredirFree)(Instance) = nullptr;
  int32_t (*_spiceUsbredirConnectVvContent)(Instance, const char*, Slot) = nullptr;
  int32_t (*_spiceUsbredirConnectUri)(Instance, const char*, Slot) = nullptr;
  void (*_spiceUsbredirDisconnect)(Instance) = nullptr;
  int32_t (*_spiceUsbredirIsConnected)(Instance) = nullptr;
  int32_t (*_spiceUsbredirConnectDevice)(Instance, const char*, Slot) = nullptr;
  int32_t (*_spiceUsbredirDisconnectDevice)(Instance, const char*, Slot) = nullptr;
  const SpiceUsbredirStatusNative* (*_spiceUsbredirGetStatus)(Instance) = nullptr;
  void (*_spiceUsbredirStatusFree)(const SpiceUsbredirStatusNative*) = nullptr;
  int32_t (*_spiceUsbredirInputsAvailable)(Instance) = nullptr;
  void (*_spiceUsbredirKeyPress)(Instance, uint32_t) = nullptr;
  void (*_spiceUsbredirKeyRelease)(Instance, uint32_t) = nullptr;
  void (*_spiceUsbredirKeyClick)(Instance, uint32_t) = nullptr;
  void (*_spiceUsbredirMouseMotion)(Instance, int32_t, int32_t, int32_t) = nullptr;
  void (*_spiceUsbredirMousePosition)(Instance, int32_t, int32_t, int32_t, int32_t) = nullptr;
  void (*_spiceUsbredirButtonPress)(Instance, int32_t, int32_t) = nullptr;
  void (*_spiceUsbredirButtonRelease)(Instance, int32_t, int32_t) = nullptr;
  void (*_spiceUsbredirSetKeyLocks)(Instance, uint32_t) = nullptr;

  Library() {
    dlerror();
    handle = dlopen("libspice-usbredir.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* first = dlerror();
      // Copied at once, because the next dl call may overwrite the text dlerror returned.
      const std::string byName = first ? first : "not found";
      handle = dlopen("/usr/local/lib/libspice-usbredir.so", RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* second = dlerror();
        throw SpiceUsbredirException("Failed to load dynamic library 'libspice-usbredir.so': " + byName + "; " +
                                     (second ? second : "not found"));
      }
    }
    // A single missing symbol fails the whole construction. Once a Library exists, all its
    // pointers are set, which is why the callers don't test them for null.
    try {
      resolve(_spiceUsbredirNew, "spice_usbredir_new");
      resolve(_spiceUsbredirFree, "spice_usbredir_free");
      resolve(_spiceUsbredirConnectVvContent, "spice_usbredir_connect_vv_content");
      resolve(_spiceUsbredirConnectUri, "spice_usbredir_connect_uri");
      resolve(_spiceUsbredirDisconnect, "spice_usbredir_disconnect");
      resolve(_spiceUsbredirIsConnected, "spice_usbredir_is_connected");
      resolve(_spiceUsbredirConnectDevice, "spice_usbredir_connect_device");
      resolve(_spiceUsbredirDisconnectDevice, "spice_usbredir_disconnect_device");
      resolve(_spiceUsbredirGetStatus, "spice_usbredir_get_status");
      resolve(_spiceUsbredirStatusFree, "spice_usbredir_status_free");
      resolve(_spiceUsbredirInputsAvailable, "spice_usbredir_inputs_available");
      resolve(_spiceUsbredirKeyPress, "spice_usbredir_key_press");
      resolve(_spiceUsbredirKeyRelease, "spice_usbredir_key_release");
      resolve(_spiceUsbredirKeyClick, "spice_usbredir_key_click");
      resolve(_spiceUsbredirMouseMotion, "spice_usbredir_mouse_motion");
      resolve(_spiceUsbredirMousePosition, "spice_usbredir_mouse_position");
      resolve(_spiceUsbredirButtonPress, "spice_usbredir_button_press");
      resolve(_spiceUsbredirButtonRelease, "spice_usbredir_button_release");
      resolve(_spiceUsbredirSetKeyLocks, "spice_usbredir_set_key_locks");
    } catch (...) {
      // A constructor that throws gets no destructor run, so the handle has to be closed here.
      dlclose(handle);
      throw;
    }
  }

  template <class F>
  void resolve(F& fn, const char* name) {
    // Clears an older error, so that the message read after a failed lookup belongs to this one.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
      const char* error = dlerror();
      throw SpiceUsbredirException(std::string("Failed to lookup symbol '") + name + "': " +
                                   (error ? error : "not found"));
    }
    fn = reinterpret_cast<F>(symbol);
  }
};

// One native instance. A worker thread may still be inside a call on it when
// the connection is reset: it is then freed once that call has come back.
struct SpiceUsbredir::Native {
  // Set to null when the instance is freed, which finishCall checks to avoid freeing it twice.
  void* handle = nullptr;
  bool connected = false;  // the library accepted the connection text
  bool retired = false;    // reset: disconnected, freed once no call is in flight
  int callsInFlight = 0;
};

// Buffers handed to the library, kept until it no longer uses them. The
// text may be the connection text with its password: it is wiped on release.
struct CallArgs {
  std::string text;  // NUL-terminated through c_str()
  void* slot = nullptr;
  ~CallArgs() {
    // Writing through a volatile pointer keeps the compiler from dropping these stores as useless
    // just before the string is freed.
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
};

// ---- the binding ------------------------------------------------------------------

SpiceUsbredir& SpiceUsbredir::instance() {
  static SpiceUsbredir* binding = nullptr;  // kept until the process ends
  // The pointer is assigned only after the constructor has returned. Since the binding is never
  // deleted, timer and posted callbacks may hold a plain this.
  if (!binding) binding = new SpiceUsbredir();
  return *binding;
}

SpiceUsbredir::SpiceUsbredir() : _library(std::make_unique<Library>()) {}

// False while the first connect is still waiting, although an instance exists by then. Status,
// input and device calls are thereby kept off an instance the library has not accepted yet.
bool SpiceUsbredir::connected() const { return _native && _native->connected && !_native->retired; }

toolkit::Task<bool> SpiceUsbredir::spiceUsbredirInit(std::string connectionText) {
  if (_native) throw StateError("Already initialized. Call dispose() first.");
  void* handle = _library->_spiceUsbredirNew();
  if (!handle) throw SpiceUsbredirException("Failed to create SPICE USB redirection instance");
  auto native = std::make_shared<Native>();
  native->handle = handle;
  // Stored before the wait, so that a second call meanwhile throws and reset can find and end this
  // attempt. The local copy keeps the record alive if reset clears the member.
  _native = native;

  auto args = std::make_shared<CallArgs>();
  args->text = std::move(connectionText);
  // Connecting waits for the server's answer: it runs in a worker thread so
  // that the loop goes on (the library does its work on the loop meanwhile).
  toolkit::Promise<int32_t> answer;
  auto answered = answer.future();
  // Counted before the thread starts, so a reset at any later moment sees the call and leaves the
  // freeing to finishCall.
  ++native->callsInFlight;
  try {
    // The worker gets the function, the handle and a share of the buffers, but not the binding, so
    // it touches no state of the loop. The shared buffers outlive whichever side finishes first.
    std::thread([connect = _library->_spiceUsbredirConnectVvContent, handle, args, answer]() mutable {
      answer.setValue(connect(handle, args->text.c_str(), &args->slot));
    }).detach();
  } catch (...) {
    // No thread was started, so nothing can be using the instance and it is freed directly,
    // without regard to the count.
    _library->_spiceUsbredirFree(handle);
    _native.reset();
    throw;
  }
  const int32_t result = co_await std::move(answered);
  finishCall(native);
  // Has to come before the code below: finishCall may already have freed the handle, and _native
  // may be empty or belong to a newer connection by now.
  if (native->retired) co_return false;  // reset while connecting: freed already
  if (result == 0) {
    _library->_spiceUsbredirFree(handle);
    _native.reset();
    co_return false;
  }
  native->connected = true;
  // Started before the wait for USB, so listeners can receive statuses while the channels are
  // still coming up.
  startStatusUpdates();
  // A time-out only prints a warning; the connection stands and the result is still true.
  if (!co_await waitForUsbReady()) toolkit::debugPrint("Warning: USB system not fully ready after timeout");
  co_return true;
}

// Reads the status about every 200 ms, so some 50 times at most in the 10 seconds. Both conditions
// count, because a connected session may still report no USB channels. A failed read is simply
// tried again.
toolkit::Task<bool> SpiceUsbredir::waitForUsbReady() {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  while (std::chrono::system_clock::now() < deadline) {
    auto status = co_await getStatus();
    if (status && status->spiceConnected && status->usbMaxChannels > 0) co_return true;
    co_await toolkit::delay(200);
  }
  co_return false;
}

toolkit::Task<std::optional<SpiceUsbredirStatus>> SpiceUsbredir::getStatus() {
  if (!connected()) co_return std::nullopt;
  try {
    const SpiceUsbredirStatusNative* record = _library->_spiceUsbredirGetStatus(_native->handle);
    if (!record) co_return std::nullopt;
    auto status = parseStatus(record);
    // The status holds copies of all texts, so the record can go. parseStatus catches its own
    // errors, so this line is reached for an unreadable record too.
    _library->_spiceUsbredirStatusFree(record);
    co_return status;
  } catch (...) {
    toolkit::debugPrint("Error getting status: " + toolkit::errorMessage(std::current_exception()));
    co_return std::nullopt;
  }
}

void SpiceUsbredir::startStatusUpdates() {
  _statusTimer.cancel();
  // Makes statuses already posted by an earlier poll stale: one posted under generation 1 is
  // dropped once the counter stands at 2.
  ++_pollGeneration;
  _statusTimer.start(1000, [this] { updateStatus(); });
}

void SpiceUsbredir::updateStatus() {
  if (!connected()) return;
  try {
    const SpiceUsbredirStatusNative* record = _library->_spiceUsbredirGetStatus(_native->handle);
    if (!record) return;
    auto status = parseStatus(record);
    _library->_spiceUsbredirStatusFree(record);
    // An unreadable record skips this turn only; the timer goes on and the stream carries no
    // error.
    if (!status) return;
    // Listeners hear of it after the poll step, and not at all once the
    // poll it came from has been stopped.
    toolkit::postToMain([this, generation = _pollGeneration, status = std::move(*status)] {
      if (generation == _pollGeneration && _statusTimer.active()) _statusStream.emit(status);
    });
  } catch (...) {
    toolkit::debugPrint("Error updating status: " + toolkit::errorMessage(std::current_exception()));
  }
}

toolkit::Task<bool> SpiceUsbredir::connectDevice(std::string deviceId) { return deviceCall(std::move(deviceId), true); }

toolkit::Task<bool> SpiceUsbredir::disconnectDevice(std::string deviceId) {
  return deviceCall(std::move(deviceId), false);
}

toolkit::Task<bool> SpiceUsbredir::deviceCall(std::string deviceId, bool connect) {
  if (!connected()) throw StateError("Not initialized. Call spiceUsbredirInit() first.");
  // A share of its own, because reset may clear _native during the wait, and the count must be
  // lowered on the instance it was raised on.
  auto native = _native;
  auto args = std::make_shared<CallArgs>();
  args->text = std::move(deviceId);
  auto call = connect ? _library->_spiceUsbredirConnectDevice : _library->_spiceUsbredirDisconnectDevice;
  // Redirecting waits for the device and the server: off the loop, too.
  toolkit::Promise<int32_t> answer;
  auto answered = answer.future();
  ++native->callsInFlight;
  try {
    std::thread([call, handle = native->handle, args, answer]() mutable {
      answer.setValue(call(handle, args->text.c_str(), &args->slot));
    }).detach();
  } catch (...) {
    // The thread never started, so the count is taken back here; otherwise a later reset would
    // wait forever for a call to return and not free the instance.
    finishCall(native);
    throw;
  }
  const int32_t result = co_await std::move(answered);
  // If the connection was reset during the wait, this frees the instance when it was the last call
  // out, so the handle must not be used after it.
  finishCall(native);
  co_return result != 0;
}

bool SpiceUsbredir::inputsAvailable() const {
  return connected() && _library->_spiceUsbredirInputsAvailable(_native->handle) != 0;
}

// Passes the code on unchanged, so an extended key arrives with its prefix, as in 0xe048 for kUp.
// A press needs its own keyRelease.
void SpiceUsbredir::keyPress(uint32_t scancode) {
  if (connected()) _library->_spiceUsbredirKeyPress(_native->handle, scancode);
}

void SpiceUsbredir::keyRelease(uint32_t scancode) {
  if (connected()) _library->_spiceUsbredirKeyRelease(_native->handle, scancode);
}

void SpiceUsbredir::keyClick(uint32_t scancode) {
  if (connected()) _library->_spiceUsbredirKeyClick(_native->handle, scancode);
}

// Lock bits are combined by adding them: Num and Caps together give 6.
void SpiceUsbredir::setKeyLocks(uint32_t mask) {
  if (connected()) _library->_spiceUsbredirSetKeyLocks(_native->handle, mask);
}

void SpiceUsbredir::reset() {
  _statusTimer.cancel();
  // Raised even without a connection, so that no status still waiting on the loop reaches the
  // listeners after a reset.
  ++_pollGeneration;
  if (!_native) return;
  retire(_native);
  // Emptied at once, even if a worker is still inside the old instance, so a new spiceUsbredirInit
  // can start right away. The waiting coroutine holds the old record until its call is back.
  _native.reset();
}

// Disconnecting at once also ends a connect or device call that a worker
// is waiting in; the instance itself is freed only once that call is back.
void SpiceUsbredir::retire(const std::shared_ptr<Native>& native) {
  // Can run twice for one instance, first from reset and then from finishCall; the flag keeps the
  // disconnect to the first run. With one device call waiting, reset disconnects and returns, then
  // finishCall lowers the count from 1 to 0 and the second run frees.
  if (!native->retired) {
    native->retired = true;
    _library->_spiceUsbredirDisconnect(native->handle);
  }
  if (native->callsInFlight > 0) return;  // finishCall frees it
  _library->_spiceUsbredirFree(native->handle);
  native->handle = nullptr;
}

// Must run on the loop exactly once for each raised count, after the worker's answer or when its
// thread could not start. An instance that was not reset stays alive at a count of 0.
void SpiceUsbredir::finishCall(const std::shared_ptr<Native>& native) {
  --native->callsInFlight;
  if (native->retired && native->callsInFlight == 0 && native->handle) retire(native);
}

}  // namespace spice_usbredir
