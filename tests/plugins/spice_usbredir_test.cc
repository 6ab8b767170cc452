// The SPICE USB-redirection plug-in is registered and finds the bundle's
// libspice-usbredir.so with all its functions, but only when asked: the
// library brings spice-client-glib and GStreamer, which start-up must not load.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spice_usbredir/spice_usbredir.h>
#include <spice_usbredir/spice_usbredir_plugin.h>

#include "plugin_host.h"

using namespace plugintest;

namespace {
bool libraryLoaded() {
  void* handle = dlopen("libspice-usbredir.so", RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}
}  // namespace

TEST(SpiceUsbredirPlugin, FindsTheBundledLibraryWhenFirstAsked) {
  Host host;
  host.add("SpiceUsbredirPlugin", spice_usbredir_plugin_register_with_registrar);
  auto plugin = host.registry().service<spice_usbredir_plugin::SpiceUsbredirPlugin>();
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(libraryLoaded()) << "registering the plug-in loaded the library";
  auto a = plugin->availability();
  EXPECT_TRUE(a.available) << a.reason;
  EXPECT_EQ(a.reason, "");
  EXPECT_TRUE(libraryLoaded());
}
