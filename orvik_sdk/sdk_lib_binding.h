// The low-level binding to liborvik_sdk.so: finding and opening the library,
// and its C entry points, each resolved the first time it is used.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "orvik_sdk/abi.h"

namespace orvik_sdk {

// Where the library is looked for, in this order: the directory named by
// the override variable; the release directory beside the executable; the
// bare file name through the dynamic loader's own search.
struct LibrarySearch {
  static constexpr const char* kFileName = "liborvik_sdk.so";
  static constexpr const char* kDirectoryVariable = "ORVIK_SDK_LIB_DIR";
  // <directory of the running executable>/lib, where the bundle keeps its libraries.
  static std::string releaseDirectory();
};

class SdkLibBinding {
 public:
  // Opens the library; throws std::runtime_error with the loader's message.
  static std::unique_ptr<SdkLibBinding> open();
  // Opens the library at this path (or, without a slash, by name through the loader).
  static std::unique_ptr<SdkLibBinding> openAt(const std::string& pathOrName, std::string description);

  ~SdkLibBinding();
  SdkLibBinding(const SdkLibBinding&) = delete;
  SdkLibBinding& operator=(const SdkLibBinding&) = delete;

  // How the library was found and opened, for error texts and debugging.
  const std::string& description() const { return _description; }

  int32_t contentHash() { return entry(_contentHash, "orvik_sdk_content_hash")(); }
  // The dispatch entry points themselves, so that a caller can resolve one
  // before it hands a buffer over.
  using CallSync = decltype(&orvik_sdk_call_sync);
  using CallAsync = decltype(&orvik_sdk_call_async);
  CallSync callSyncEntry() { return entry(_callSync, "orvik_sdk_call_sync"); }
  CallAsync callAsyncEntry() { return entry(_callAsync, "orvik_sdk_call_async"); }
  void releaseResult(OrvikSdkResult result) {
    entry(_releaseResult, "orvik_sdk_release_result")(result);
  }
  uint8_t* bytesNew(int32_t capacity) { return entry(_bytesNew, "orvik_sdk_bytes_new")(capacity); }
  uint8_t* bytesResize(uint8_t* bytes, int32_t capacity) {
    return entry(_bytesResize, "orvik_sdk_bytes_resize")(bytes, capacity);
  }
  void storePost(OrvikSdkPostFn post) { entry(_storePost, "orvik_sdk_store_post")(post); }
  int32_t initHostApi(const OrvikSdkHostApi* api) {
    return entry(_initHostApi, "orvik_sdk_init_host_api")(api);
  }
  OrvikSdkShutdownWatcher* shutdownWatcherNew() {
    return entry(_watcherNew, "orvik_sdk_shutdown_watcher_new")();
  }
  using WatcherDrop = decltype(&orvik_sdk_shutdown_watcher_drop);
  WatcherDrop shutdownWatcherDrop() {
    return entry(_watcherDrop, "orvik_sdk_shutdown_watcher_drop");
  }

 private:
  SdkLibBinding(void* handle, std::string description)
      : _handle(handle), _description(std::move(description)) {}

  template <class Fn>
  Fn entry(Fn& slot, const char* name) {
    if (!slot) slot = reinterpret_cast<Fn>(resolve(name));
    return slot;
  }
  void* resolve(const char* name);

  void* _handle;
  std::string _description;
  std::string _firstMissingTrace;

  decltype(&orvik_sdk_content_hash) _contentHash = nullptr;
  CallSync _callSync = nullptr;
  CallAsync _callAsync = nullptr;
  decltype(&orvik_sdk_release_result) _releaseResult = nullptr;
  decltype(&orvik_sdk_bytes_new) _bytesNew = nullptr;
  decltype(&orvik_sdk_bytes_resize) _bytesResize = nullptr;
  decltype(&orvik_sdk_store_post) _storePost = nullptr;
  decltype(&orvik_sdk_init_host_api) _initHostApi = nullptr;
  decltype(&orvik_sdk_shutdown_watcher_new) _watcherNew = nullptr;
  WatcherDrop _watcherDrop = nullptr;
};

// The calling thread's stack as text, one frame a line, for error reports.
std::string currentStackTrace();

}  // namespace orvik_sdk
