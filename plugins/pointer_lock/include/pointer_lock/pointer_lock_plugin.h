/*
 * Declares the C entry point that registers the pointer-lock service with a registrar.
 */
#pragma once
#include <toolkit/plugin_registry.h>

extern "C" void pointer_lock_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);
