// The library's C entry points: buffer ownership, the two dispatch paths,
// posting results back, and the end of the process.
#include "orvik_sdk/abi.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatcher.h"
#include "impl/sdk_impl.h"
#include "orvik_sdk/functions.h"
#include "worker_pool.h"

struct OrvikSdkShutdownWatcher {};

namespace orvik::sdk {
namespace {

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using OwnedBytes = std::unique_ptr<uint8_t, FreeBytes>;

// Posting goes through one lock so that, once shutdown has cleared the
// function, no worker is still inside the host's code nor enters it again.
std::mutex g_postMutex;
OrvikSdkPostFn g_post = nullptr;
std::atomic<bool> g_shutDown{false};

// A running call may take this long to end before the process leaves it behind.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

bool post(int64_t port, const Block& block) {
  std::lock_guard lock(g_postMutex);
  if (!g_post) return false;
  return g_post(port, block.data(), static_cast<int32_t>(block.size())) != 0;
}

std::optional<std::string> checkBuffer(const uint8_t* args, int32_t capacity, int32_t length) {
  if (length < 0 || capacity < 0) {
    return "argument buffer with a negative length (" + std::to_string(length) + ") or capacity (" +
           std::to_string(capacity) + ")";
  }
  if (length > capacity) {
    return "argument buffer length " + std::to_string(length) + " exceeds its capacity " +
           std::to_string(capacity);
  }
  if (!args && length > 0) return "argument buffer of " + std::to_string(length) + " bytes at NULL";
  return std::nullopt;
}

OrvikSdkResult toResult(const Block& block) {
  auto* data = static_cast<uint8_t*>(std::malloc(block.size()));
  if (!data) return {nullptr, 0};
  std::memcpy(data, block.data(), block.size());
  return {data, static_cast<int32_t>(block.size())};
}

}  // namespace
}  // namespace orvik::sdk

using namespace orvik::sdk;

extern "C" {

int32_t orvik_sdk_content_hash(void) { return kContentHash; }

OrvikSdkResult orvik_sdk_call_sync(int32_t function, uint8_t* args, int32_t capacity,
                                   int32_t length) {
  OwnedBytes owned(args);
  if (auto bad = checkBuffer(args, capacity, length)) return toResult(wire::nativeFailureBlock(*bad));
  if (g_shutDown.load()) return toResult(wire::nativeFailureBlock("the SDK has been shut down"));
  return toResult(dispatch(function, CallMode::Sync,
                           {args, static_cast<size_t>(length)}));
}

void orvik_sdk_call_async(int32_t function, int64_t port, uint8_t* args, int32_t capacity,
                          int32_t length) {
  OwnedBytes owned(args);
  if (auto bad = checkBuffer(args, capacity, length)) {
    post(port, wire::nativeFailureBlock(*bad));
    return;
  }
  std::shared_ptr<uint8_t> bytes(owned.release(), FreeBytes{});
  const bool queued = WorkerPool::instance().submit([function, port, bytes, length] {
    post(port, dispatch(function, CallMode::Async, {bytes.get(), static_cast<size_t>(length)}));
  });
  if (!queued) post(port, wire::nativeFailureBlock("the SDK has been shut down"));
}

void orvik_sdk_release_result(OrvikSdkResult result) { std::free(result.data); }

uint8_t* orvik_sdk_bytes_new(int32_t capacity) {
  if (capacity < 0) return nullptr;
  return static_cast<uint8_t*>(std::malloc(capacity > 0 ? static_cast<size_t>(capacity) : 1));
}

uint8_t* orvik_sdk_bytes_resize(uint8_t* bytes, int32_t capacity) {
  if (capacity < 0) return nullptr;
  if (capacity == 0) {
    std::free(bytes);
    return nullptr;
  }
  return static_cast<uint8_t*>(std::realloc(bytes, static_cast<size_t>(capacity)));
}

void orvik_sdk_store_post(OrvikSdkPostFn fn) {
  std::lock_guard lock(g_postMutex);
  if (g_shutDown.load()) return;
  g_post = fn;
}

int32_t orvik_sdk_init_host_api(const OrvikSdkHostApi* api) {
  if (!api || api->struct_size < sizeof(OrvikSdkHostApi)) return -1;
  if (api->abi_version != ORVIK_SDK_ABI_VERSION) return -2;
  return 0;
}

OrvikSdkShutdownWatcher* orvik_sdk_shutdown_watcher_new(void) { return new OrvikSdkShutdownWatcher; }

void orvik_sdk_shutdown_watcher_drop(OrvikSdkShutdownWatcher* watcher) {
  if (!watcher) return;
  delete watcher;
  if (g_shutDown.exchange(true)) return;
  // The host is ending: nothing waits for a server's answer any more.
  impl::abandonPending();
  const bool clean = WorkerPool::instance().shutdown(kShutdownGrace);
  {
    std::lock_guard lock(g_postMutex);
    g_post = nullptr;
  }
  if (!clean) {
    // A call still runs inside the SDK: shutting its state down under it
    // would be worse than leaving the rest to the process's end.
    std::fprintf(stderr, "orvik_sdk: an asynchronous call was still running at shutdown\n");
    return;
  }
  try {
    impl::shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvik_sdk: shutdown failed: %s\n", e.what());
  }
}

}  // extern "C"
