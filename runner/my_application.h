#pragma once

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// Creates the application object: id "com.quillmor.orvik", non-unique, so
// every start (a deep-link start too) is a process of its own.
MyApplication* my_application_new();
