#pragma once
#include <toolkit/plugin_registry.h>

extern "C" void webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);
