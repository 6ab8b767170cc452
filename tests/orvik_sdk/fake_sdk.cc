// A stand-in liborvik_sdk.so for the bridge's own tests: it has the real
// entry points but answers canned result blocks, so the bridge's handling of
// every kind of block (and of a wrong content hash or a missing entry point)
// can be seen through the real bridge. Each call is written to $FAKE_SDK_LOG.
//   FAKE_WRONG_HASH   reports a content hash one off the table's
//   FAKE_NO_HOST_API  lacks orvik_sdk_init_host_api
//   FAKE_NO_CALL_SYNC lacks orvik_sdk_call_sync (so initApp cannot run)
#define ORVIK_SDK_BUILDING
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvik_sdk/abi.h"
#include "orvik_sdk/functions.h"
#include "orvik_sdk/wire.h"

namespace {

using Block = std::vector<uint8_t>;
OrvikSdkPostFn g_post = nullptr;

void note(const std::string& line) {
  const char* path = std::getenv("FAKE_SDK_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

__attribute__((constructor)) void loaded() { note("load"); }

Block text(const std::string& s) { return orvik::sdk::wire::successBlock<orvik::sdk::wire::Text>(s); }

[[maybe_unused]] Block syncAnswer(int32_t function) {
  switch (function) {
    case 76: return {0};                                 // initApp
    case 25: return {0, 1};                              // configGetBool: true
    case 32: return {0, 2, 0, 0, 0, 0xC3, 0x28};         // configGetString: malformed UTF-8
    case 6: return {1, 0xAB, 0xCD};                      // apiGetToken: an error payload
    case 3: return {2};                                  // apiGetBaseUrl: end of stream
    case 29: return {9};                                 // configGetPath: unknown action
    case 28: return {0, 5, 0, 0, 0, 'a'};                // configGetPassword: truncated
    case 10: return {0, 1, 0xFF};                        // apiIsInitialized: a byte too many
    case 96: return text("\xE5\x8A\x9E");                // systemDecodeVmName: fine
  }
  return orvik::sdk::wire::nativeFailureBlock("fake: function " + std::to_string(function));
}

std::vector<Block> asyncAnswers(int32_t function) {
  switch (function) {
    case 8: return {{0, 1, 0, 0, 0, 0xFF}};                               // apiGetVmList: malformed
    case 21: return {orvik::sdk::wire::nativeFailureBlock("fake async failure")};  // apiTestConnection
    case 4: return {text("[]"), text("[1]")};                              // apiGetDomainList: twice
    case 15: return {{1, 7}};                                             // apiQrGenerate: error payload
    case 17: return {};                                                   // apiQrStatus: never answers
  }
  return {text("ok")};
}

}  // namespace

extern "C" {

ORVIK_SDK_EXPORT int32_t orvik_sdk_content_hash(void) {
  note("hash");
#ifdef FAKE_WRONG_HASH
  return orvik::sdk::kContentHash + 1;
#else
  return orvik::sdk::kContentHash;
#endif
}

#ifndef FAKE_NO_CALL_SYNC
ORVIK_SDK_EXPORT OrvikSdkResult orvik_sdk_call_sync(int32_t function, uint8_t* args, int32_t,
                                                    int32_t) {
  note("call_sync " + std::to_string(function));
  std::free(args);
  Block b = syncAnswer(function);
  auto* data = static_cast<uint8_t*>(std::malloc(b.size()));
  std::memcpy(data, b.data(), b.size());
  return {data, static_cast<int32_t>(b.size())};
}
#endif

ORVIK_SDK_EXPORT void orvik_sdk_call_async(int32_t function, int64_t port, uint8_t* args, int32_t,
                                           int32_t) {
  note("call_async " + std::to_string(function));
  std::free(args);
  std::thread([function, port] {
    for (const Block& b : asyncAnswers(function)) g_post(port, b.data(), static_cast<int32_t>(b.size()));
  }).detach();
}

ORVIK_SDK_EXPORT void orvik_sdk_release_result(OrvikSdkResult r) { std::free(r.data); }
ORVIK_SDK_EXPORT uint8_t* orvik_sdk_bytes_new(int32_t capacity) {
  return static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1));
}
ORVIK_SDK_EXPORT uint8_t* orvik_sdk_bytes_resize(uint8_t* bytes, int32_t capacity) {
  if (capacity == 0) {
    std::free(bytes);
    return nullptr;
  }
  return static_cast<uint8_t*>(std::realloc(bytes, capacity));
}
ORVIK_SDK_EXPORT void orvik_sdk_store_post(OrvikSdkPostFn post) {
  note("store_post");
  g_post = post;
}
#ifndef FAKE_NO_HOST_API
ORVIK_SDK_EXPORT int32_t orvik_sdk_init_host_api(const OrvikSdkHostApi*) {
  note("host_api");
  return 0;
}
#endif
ORVIK_SDK_EXPORT OrvikSdkShutdownWatcher* orvik_sdk_shutdown_watcher_new(void) {
  static int token;
  return reinterpret_cast<OrvikSdkShutdownWatcher*>(&token);
}
ORVIK_SDK_EXPORT void orvik_sdk_shutdown_watcher_drop(OrvikSdkShutdownWatcher*) { note("shutdown"); }

}  // extern "C"
