#pragma once

#include <toolkit/plugin_registry.h>

// Registers the native plug-ins into the view's plug-in registry.
void fl_register_plugins(toolkit::PluginRegistry* registry);
