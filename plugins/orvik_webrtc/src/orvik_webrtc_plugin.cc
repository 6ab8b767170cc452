#include "orvik_webrtc/orvik_webrtc_plugin.h"

extern "C" void orvik_webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) { (void)registrar; }
