// The SPICE USB-redirection plug-in is registered and says plainly that it
// is unavailable.

#include <gtest/gtest.h>
#include <spice_usbredir/spice_usbredir.h>
#include <spice_usbredir/spice_usbredir_plugin.h>

#include "plugin_host.h"

using namespace plugintest;

TEST(SpiceUsbredirPlugin, ReportsItselfUnavailable) {
  Host host;
  host.add("SpiceUsbredirPlugin", spice_usbredir_plugin_register_with_registrar);
  auto plugin = host.registry().service<spice_usbredir_plugin::SpiceUsbredirPlugin>();
  ASSERT_TRUE(plugin);
  auto a = plugin->availability();
  EXPECT_FALSE(a.available);
  EXPECT_EQ(a.reason.rfind("unavailable", 0), 0u) << a.reason;
}
