#include "spice_usbredir/spice_usbredir_plugin.h"

extern "C" void spice_usbredir_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) { (void)registrar; }
