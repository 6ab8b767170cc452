/*
 * Declares the C entry point that registers the stream plug-in with a registrar.
 */
#pragma once
#include <toolkit/plugin_registry.h>

extern "C" void orvik_webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);
