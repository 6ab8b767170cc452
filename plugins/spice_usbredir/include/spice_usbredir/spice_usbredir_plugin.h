/*
 * Declares the C entry point that registers the USB-redirection availability service.
 */
#pragma once
#include <toolkit/plugin_registry.h>

extern "C" void spice_usbredir_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);
