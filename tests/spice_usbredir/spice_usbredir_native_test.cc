// libspice-usbredir.so called directly, on the thread that runs the loop and
// with no loop running: its waits turn the loop themselves, so a caller that
// makes the calls in place still gets its answer.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "spice_server_harness.h"
#include "spice_usbredir_records.h"

using namespace spicetest;

namespace {

struct Library {
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here and not in the
  // middle of a call. RTLD_LOCAL keeps the library's symbols from serving other libraries.
  void* handle = dlopen("libspice-usbredir.so", RTLD_NOW | RTLD_LOCAL);
  // F must match the C function's real signature. dlsym gives an untyped address, so a wrong type
  // compiles and goes wrong only at the call.
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

}  // namespace

TEST(SpiceUsbredirLibrary, ConnectsInPlaceOnTheLoopThread) {
  Library lib;
  ASSERT_TRUE(lib.handle) << dlerror();
  auto create = lib.fn<void* (*)()>("spice_usbredir_new");
  auto destroy = lib.fn<void (*)(void*)>("spice_usbredir_free");
  auto connect = lib.fn<int32_t (*)(void*, const char*, void**)>("spice_usbredir_connect_vv_content");
  auto disconnect = lib.fn<void (*)(void*)>("spice_usbredir_disconnect");
  auto isConnected = lib.fn<int32_t (*)(void*)>("spice_usbredir_is_connected");
  auto getStatus = lib.fn<SpiceUsbredirStatus* (*)(void*)>("spice_usbredir_get_status");
  auto freeStatus = lib.fn<void (*)(SpiceUsbredirStatus*)>("spice_usbredir_status_free");

  SpiceTestServer server(3, "in-place");
  void* refused = create();
  void* slot = nullptr;
  EXPECT_EQ(connect(refused, server.connectionText("not-it").c_str(), &slot), 0);
  EXPECT_EQ(isConnected(refused), 0);
  EXPECT_EQ(getStatus(refused), nullptr) << "a refused connection leaves no status";
  // A refused instance still belongs to the caller and has to be freed.
  destroy(refused);

  void* instance = create();
  ASSERT_EQ(connect(instance, server.connectionText("in-place").c_str(), &slot), 1);
  EXPECT_EQ(slot, nullptr) << "nothing is written into the slot";
  EXPECT_EQ(isConnected(instance), 1);
  // The channels may come up after connect has returned, so the status is polled until all three
  // are counted. The answer is taken before the record is freed.
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        SpiceUsbredirStatus* s = getStatus(instance);
        const bool ready = s && s->max_channels == 3;
        freeStatus(s);
        return ready;
      },
      10000));
  disconnect(instance);
  EXPECT_EQ(isConnected(instance), 0);

  // The same instance connects again, from an address this time.
  auto connectUri = lib.fn<int32_t (*)(void*, const char*, void**)>("spice_usbredir_connect_uri");
  const std::string uri = "spice://127.0.0.1:" + std::to_string(server.port());
  // Neither a wrong password nor a foreign scheme uses the instance up: the third call connects on
  // it.
  EXPECT_EQ(connectUri(instance, (uri + "?password=not-it").c_str(), &slot), 0);
  EXPECT_EQ(connectUri(instance, "http://127.0.0.1/", &slot), 0);
  ASSERT_EQ(connectUri(instance, (uri + "?password=in-place").c_str(), &slot), 1);
  SpiceUsbredirStatus* status = getStatus(instance);
  ASSERT_TRUE(status);
  // The address expected here is the one given, without its query.
  EXPECT_STREQ(status->url, uri.c_str()) << "the address reported carries no password";
  freeStatus(status);
  destroy(instance);
  // Freeing null must do nothing.
  destroy(nullptr);
}
