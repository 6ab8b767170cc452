// The SPICE USB-redirection plug-in is registered and finds the bundle's
// libspice-usbredir.so with all its functions.

#include <gtest/gtest.h>
#include <spice_usbredir/spice_usbredir.h>
#include <spice_usbredir/spice_usbredir_plugin.h>

#include "plugin_host.h"

using namespace plugintest;

TEST(SpiceUsbredirPlugin, FindsTheBundledLibrary) {
  Host host;
  host.add("SpiceUsbredirPlugin", spice_usbredir_plugin_register_with_registrar);
  auto plugin = host.registry().service<spice_usbredir_plugin::SpiceUsbredirPlugin>();
  ASSERT_TRUE(plugin);
  auto a = plugin->availability();
  EXPECT_TRUE(a.available) << a.reason;
  EXPECT_EQ(a.reason, "");
}
