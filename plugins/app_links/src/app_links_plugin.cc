#include "app_links/app_links_plugin.h"

extern "C" void gtk_application_events_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) { (void)registrar; }
