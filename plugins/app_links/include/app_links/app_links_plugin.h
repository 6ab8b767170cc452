/*
 * Declares the C entry point that registers the link service with a registrar.
 */
#pragma once
#include <toolkit/plugin_registry.h>

extern "C" void gtk_application_events_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);
