#include "screen_info/screen_info_plugin.h"

extern "C" void screen_info_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) { (void)registrar; }
