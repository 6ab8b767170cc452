/*
 * Declares the C entry point that registers the window-management service.
 */
#pragma once
#include <toolkit/plugin_registry.h>

extern "C" void window_manager_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);
