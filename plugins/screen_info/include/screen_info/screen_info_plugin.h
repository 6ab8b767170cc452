/*
 * Declares the C entry point that puts the screen-information service into a registrar's registry.
 */
#pragma once
#include <toolkit/plugin_registry.h>

extern "C" void screen_info_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);
