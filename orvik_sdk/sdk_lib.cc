/*
 * Opens the native library, checks that it fits these bindings and builds the dispatcher, wire and
 * API objects over it. init calls bind, keeps the finished state and then runs initApp through
 * executeInitializers; the wrappers reach the result through instance and api. The state is stored
 * only after every step of bind has passed, and until then api throws. init reports its failures
 * through the future.
 */
#include "orvik_sdk/sdk_lib.h"

#include <cinttypes>
#include <cstdio>
#include <exception>

#include "orvik_sdk/errors.h"

namespace orvik_sdk {

namespace {

constexpr const char kNotInitialised[] =
    "The SDK bridge has not been initialised: await SdkRuntimeService::ensureInitialized() "
    "(SdkLib::init) before calling the SDK";

// Dropped with the process's static objects, which stops the library's
// workers and shuts it down before the process is gone.
class ShutdownWatcher {
 public:
  static void createOnce(SdkLibBinding& binding) {
    static ShutdownWatcher watcher(binding);
  }
  ~ShutdownWatcher() {
    if (_handle && _drop) _drop(_handle);
  }

 private:
  // Members initialise in declaration order, so the drop function is resolved before a watcher is
  // created, and a missing drop entry point leaves no watcher behind.
  explicit ShutdownWatcher(SdkLibBinding& binding)
      : _drop(binding.shutdownWatcherDrop()), _handle(binding.shutdownWatcherNew()) {}
  SdkLibBinding::WatcherDrop _drop;
  OrvikSdkShutdownWatcher* _handle;
};

std::string hex32(int32_t v) {
  char buf[16];
  // The cast makes a negative hash print as its bit pattern: -1 gives 0xffffffff.
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, static_cast<uint32_t>(v));
  return buf;
}

}  // namespace

SdkLib& SdkLib::instance() {
  // Never destroyed: the library it binds stays loaded to the process's end.
  static auto* lib = new SdkLib();
  return *lib;
}

SdkLibApi& SdkLib::api() {
  if (!_state) throw StateError(kNotInitialised);
  return *_state->api;
}

void SdkLib::setDispatchObserverForTesting(SdkLibDispatcher::Observer observer) {
  SdkLibDispatcher::setObserver(std::move(observer));
}

std::unique_ptr<SdkLib::State> SdkLib::bind() {
  // If a later step throws, the members are destroyed in reverse order, so the binding closes the
  // library after the objects that refer to it are gone.
  auto state = std::make_unique<State>();
  state->binding = SdkLibBinding::open();
  auto& binding = *state->binding;

  // Compared before anything is dispatched, because function numbers and wire types only hold for
  // a library built from the same table.
  const int32_t reported = binding.contentHash();
  if (reported != kContentHash) {
    throw StateError("SDK content hash mismatch: the bindings were built with " + hex32(kContentHash) +
                     ", the library reports " + hex32(reported) +
                     ". The bindings and liborvik_sdk.so are out of sync and must be rebuilt "
                     "together (" + binding.description() + ")");
  }

  state->dispatcher = std::make_unique<SdkLibDispatcher>(binding);
  state->wire = std::make_unique<SdkLibWire>(binding);
  state->api = std::make_unique<SdkLibApiImpl>(*state->dispatcher, binding);

  binding.storePost(&ReplyPorts::post);
  const OrvikSdkHostApi host{sizeof(OrvikSdkHostApi), ORVIK_SDK_ABI_VERSION};
  if (const int32_t rc = binding.initHostApi(&host); rc != 0) {
    throw StateError("liborvik_sdk.so refused the host's interface table (ABI version " +
                     std::to_string(ORVIK_SDK_ABI_VERSION) + ", code " + std::to_string(rc) + "; " +
                     binding.description() + ")");
  }
  // Comes last, so a library that refused the host table gets no watcher.
  ShutdownWatcher::createOnce(binding);
  return state;
}

toolkit::Future<void> SdkLib::init() {
  if (_state) {
    return toolkit::Future<void>::ofError(std::make_exception_ptr(
        StateError("The SDK bridge must not be initialised twice: SdkLib::init was called while "
                   "the library is bound")));
  }
  try {
    // _state stays set even if initApp then fails. From there executeInitializers can be called
    // again, while init would report a second initialisation.
    _state = bind();
  } catch (...) {
    return toolkit::Future<void>::ofError(std::current_exception());
  }
  return executeInitializers();
}

toolkit::Future<void> SdkLib::executeInitializers() {
  try {
    // An unbound api() throws inside the try, so that error also arrives in the future.
    api().initApp();
  } catch (...) {
    return toolkit::Future<void>::ofError(std::current_exception());
  }
  return toolkit::Future<void>::ofValue();
}

}  // namespace orvik_sdk
