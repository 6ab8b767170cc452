#include "pointer_lock/pointer_lock_plugin.h"

extern "C" void pointer_lock_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) { (void)registrar; }
