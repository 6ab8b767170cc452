#include "window_manager/window_manager_plugin.h"

extern "C" void window_manager_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) { (void)registrar; }
