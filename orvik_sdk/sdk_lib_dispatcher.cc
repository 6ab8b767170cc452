/*
 * Carries encoded arguments to the library and brings replies back to the client's thread.
 * NativeArgBuffer owns a block of the library's memory until release(), then the dispatcher passes
 * its pointer, capacity and length to the call entry. An asynchronous reply enters through
 * ReplyPorts::post, is copied, and is delivered from the main loop to the handler opened for that
 * port.
 */
#include "orvik_sdk/sdk_lib_dispatcher.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include <toolkit/main_loop.h>

namespace orvik_sdk {

// ---- NativeArgBuffer ----------------------------------------------------------

NativeArgBuffer::NativeArgBuffer(SdkLibBinding& binding, size_t capacity) : _binding(&binding) {
  if (capacity > wire::kMaxLength) {
    throw std::length_error("arguments of " + std::to_string(capacity) +
                            " bytes exceed the wire's 32-bit length");
  }
  _data = binding.bytesNew(static_cast<int32_t>(capacity));
  if (!_data) throw std::bad_alloc();
  _capacity = capacity;
}

// The source is left with a null pointer and zero sizes, so its destructor frees nothing and the
// block has one owner.
NativeArgBuffer::NativeArgBuffer(NativeArgBuffer&& other) noexcept
    : _binding(other._binding),
      _data(std::exchange(other._data, nullptr)),
      _capacity(std::exchange(other._capacity, 0)),
      _length(std::exchange(other._length, 0)) {}

NativeArgBuffer::~NativeArgBuffer() {
  if (_data) _binding->bytesResize(_data, 0);
}

void NativeArgBuffer::append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  // _length never exceeds _capacity, so this subtraction cannot wrap. Growth at least doubles:
  // with capacity 16, length 10 and n 10, wanted is max(20, 32) = 32, then capped at the wire's
  // limit.
  if (n > _capacity - _length) {
    size_t wanted = std::max(_length + n, _capacity * 2);
    if (_length + n > wire::kMaxLength) {
      throw std::length_error("arguments exceed the wire's 32-bit length");
    }
    wanted = std::min(wanted, wire::kMaxLength);
    uint8_t* grown = _binding->bytesResize(_data, static_cast<int32_t>(wanted));
    if (!grown) throw std::bad_alloc();
    _data = grown;
    _capacity = wanted;
  }
  std::memcpy(_data + _length, p, n);
  _length += n;
}

NativeArgBuffer::Handover NativeArgBuffer::release() {
  Handover h{_data, static_cast<int32_t>(_capacity), static_cast<int32_t>(_length)};
  _data = nullptr;
  _capacity = _length = 0;
  return h;
}

// ---- ReplyPorts ---------------------------------------------------------------

ReplyPorts& ReplyPorts::instance() {
  // Never destroyed: a block may still be on its way at the process's end.
  static auto* ports = new ReplyPorts();
  return *ports;
}

int64_t ReplyPorts::open(Handler handler) {
  // Ids count up from 1 and are not reused, so a late message for a closed port cannot reach a
  // newer handler.
  const int64_t port = _next++;
  _ports.emplace(port, std::move(handler));
  return port;
}

void ReplyPorts::close(int64_t port) { _ports.erase(port); }

int32_t ReplyPorts::post(int64_t port, const uint8_t* data, int32_t length) {
  std::vector<uint8_t> block;
  if (data && length > 0) block.assign(data, data + length);
  toolkit::postToMain([port, block = std::move(block)] { instance().deliver(port, block); });
  return 1;
}

void ReplyPorts::deliver(int64_t port, const std::vector<uint8_t>& block) {
  auto it = _ports.find(port);
  if (it == _ports.end()) return;  // closed: a second message, or a call that failed to dispatch
  // The handler is moved out and its entry erased before it runs, so it may open or close ports
  // without disturbing this lookup.
  Handler handler = std::move(it->second);
  _ports.erase(it);
  handler(block);
}

// ---- SdkLibDispatcher -----------------------------------------------------------

namespace {
SdkLibDispatcher::Observer& observer() {
  static SdkLibDispatcher::Observer o;
  return o;
}
}  // namespace

void SdkLibDispatcher::setObserver(Observer o) { observer() = std::move(o); }

void SdkLibDispatcher::observe(int32_t function, const NativeArgBuffer& buffer) {
  if (auto& o = observer()) o(function, buffer.bytes());
}

OrvikSdkResult SdkLibDispatcher::callSync(int32_t function, NativeArgBuffer buffer) {
  // Fetched before release(): if this throws, the buffer still owns its block and frees it.
  // observe() must also come first, since release() leaves the buffer empty.
  auto call = _binding.callSyncEntry();
  observe(function, buffer);
  auto h = buffer.release();
  return call(function, h.data, h.capacity, h.length);
}

void SdkLibDispatcher::dispatchAsync(int32_t function, int64_t port, NativeArgBuffer buffer) {
  auto call = _binding.callAsyncEntry();
  observe(function, buffer);
  auto h = buffer.release();
  call(function, port, h.data, h.capacity, h.length);
}

}  // namespace orvik_sdk
