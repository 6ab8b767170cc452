/*
 * The entry point accepts the registrar and registers nothing with it.
 */
#include "webrtc/webrtc_plugin.h"

extern "C" void webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) { (void)registrar; }
