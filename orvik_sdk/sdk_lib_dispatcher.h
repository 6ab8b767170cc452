// Encodes a call's arguments into a native buffer, dispatches it by number,
// and decodes what comes back: at once for synchronous functions, through a
// one-shot reply port for asynchronous ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <toolkit/future.h>

#include "orvik_sdk/errors.h"
#include "orvik_sdk/functions.h"
#include "orvik_sdk/result_decoder.h"
#include "orvik_sdk/sdk_lib_binding.h"
#include "orvik_sdk/wire.h"

namespace orvik_sdk {

namespace wire = orvik::sdk::wire;
namespace fn = orvik::sdk::fn;
using orvik::sdk::CallMode;

// The C++ face of each wire type: how the bridge takes an argument of it...
template <class Tag>
using ParamOf = std::conditional_t<std::is_same_v<Tag, wire::Bool> || std::is_same_v<Tag, wire::I32>,
                                   wire::ValueOf<Tag>, const wire::ValueOf<Tag>&>;
// ...and what a function of the table answers: its value, or a Future of it.
template <class F>
using ReturnOf = std::conditional_t<F::call == CallMode::Sync, wire::ValueOf<typename F::Result>,
                                    toolkit::Future<wire::ValueOf<typename F::Result>>>;

namespace detail {
template <class F, class Args = typename F::Args>
struct BridgeSignature;
template <class F, class... Tags>
struct BridgeSignature<F, std::tuple<Tags...>> {
  using type = ReturnOf<F>(ParamOf<Tags>...);
};
}  // namespace detail

// The bridge's signature of function F, as a function type.
template <class F>
using BridgeSignature = typename detail::BridgeSignature<F>::type;

// An argument buffer in the library's memory. Once released to a dispatch it
// belongs to the library; until then this object frees it.
class NativeArgBuffer {
 public:
  NativeArgBuffer(SdkLibBinding& binding, size_t capacity);
  ~NativeArgBuffer();
  NativeArgBuffer(NativeArgBuffer&& other) noexcept;
  NativeArgBuffer(const NativeArgBuffer&) = delete;
  NativeArgBuffer& operator=(const NativeArgBuffer&) = delete;
  NativeArgBuffer& operator=(NativeArgBuffer&&) = delete;

  void append(const uint8_t* p, size_t n);
  std::span<const uint8_t> bytes() const { return {_data, _length}; }
  size_t capacity() const { return _capacity; }

  struct Handover {
    uint8_t* data;
    int32_t capacity;
    int32_t length;
  };
  Handover release();

 private:
  SdkLibBinding* _binding;
  uint8_t* _data = nullptr;
  size_t _capacity = 0;
  size_t _length = 0;
};

// One-shot reply ports: a handler keyed by a 64-bit id, used up by the first
// message. Opened, closed and delivered to on the client's thread only; the
// library's threads reach it through post(), which hops to that thread.
class ReplyPorts {
 public:
  using Handler = std::function<void(std::span<const uint8_t>)>;

  static ReplyPorts& instance();

  int64_t open(Handler handler);
  void close(int64_t port);
  size_t openCount() const { return _ports.size(); }

  // The post function stored in the library: copies the block and queues its
  // delivery on the main loop.
  static int32_t post(int64_t port, const uint8_t* data, int32_t length);

 private:
  void deliver(int64_t port, const std::vector<uint8_t>& block);

  std::unordered_map<int64_t, Handler> _ports;
  int64_t _next = 1;
};

class SdkLibDispatcher {
 public:
  explicit SdkLibDispatcher(SdkLibBinding& binding) : _binding(binding) {}

  // Sees every call's function number and argument bytes just before they are
  // handed to the library. For tests of what goes on the wire.
  using Observer = std::function<void(int32_t function, std::span<const uint8_t> args)>;
  static void setObserver(Observer observer);

  template <class F, class... A>
  ReturnOf<F> execute(const A&... args) {
    static_assert(sizeof...(A) == std::tuple_size_v<typename F::Args>,
                  "wrong number of arguments for this SDK function");
    using R = typename F::Result;
    if constexpr (F::call == CallMode::Sync) {
      std::optional<SyncResult> raw;
      try {
        raw.emplace(_binding, callSync(F::number, encode<typename F::Args>(args...)));
      } catch (const NativeFailure&) {
        throw;
      } catch (const std::exception& e) {
        throw NativeFailure(std::string("EXECUTE_SYNC_ABORT ") + e.what() + " " + currentStackTrace());
      } catch (...) {
        throw NativeFailure("EXECUTE_SYNC_ABORT unknown error " + currentStackTrace());
      }
      return decodeResult<R>(raw->bytes());
    } else {
      using V = wire::ValueOf<R>;
      toolkit::Promise<V> promise;
      auto future = promise.future();
      auto& ports = ReplyPorts::instance();
      const int64_t port = ports.open([promise](std::span<const uint8_t> block) mutable {
        try {
          if constexpr (std::is_void_v<V>) {
            decodeResult<R>(block);
            promise.setValue();
          } else {
            promise.setValue(decodeResult<R>(block));
          }
        } catch (...) {
          promise.setError(std::current_exception());
        }
      });
      try {
        dispatchAsync(F::number, port, encode<typename F::Args>(args...));
      } catch (...) {
        ports.close(port);
        throw;
      }
      return future;
    }
  }

 private:
  // A synchronous call's record, handed back to the library when done with.
  class SyncResult {
   public:
    SyncResult(SdkLibBinding& binding, OrvikSdkResult result) : _binding(binding), _result(result) {}
    ~SyncResult() { _binding.releaseResult(_result); }
    SyncResult(const SyncResult&) = delete;
    SyncResult& operator=(const SyncResult&) = delete;
    std::span<const uint8_t> bytes() const {
      if (!_result.data || _result.length <= 0) return {};
      return {_result.data, static_cast<size_t>(_result.length)};
    }

   private:
    SdkLibBinding& _binding;
    OrvikSdkResult _result;
  };

  template <class Tuple>
  struct Encoder;
  template <class... Tags>
  struct Encoder<std::tuple<Tags...>> {
    static size_t size(ParamOf<Tags>... v) { return (size_t{0} + ... + wire::encodedSize<Tags>(v)); }
    static void write(NativeArgBuffer& out, ParamOf<Tags>... v) { (wire::put<Tags>(out, v), ...); }
  };

  template <class Args, class... A>
  NativeArgBuffer encode(const A&... args) {
    NativeArgBuffer buffer(_binding, Encoder<Args>::size(args...));
    Encoder<Args>::write(buffer, args...);
    return buffer;
  }

  OrvikSdkResult callSync(int32_t function, NativeArgBuffer buffer);
  void dispatchAsync(int32_t function, int64_t port, NativeArgBuffer buffer);
  void observe(int32_t function, const NativeArgBuffer& buffer);

  SdkLibBinding& _binding;
};

}  // namespace orvik_sdk
