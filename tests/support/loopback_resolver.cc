/*
 * Defines a GResolver subclass that answers from fixed rules and makes itself GLib's default. Name
 * lookups, blocking or asynchronous, with or without flags, all end in one function that builds
 * the loopback list or sets a not-found error. Reverse and record lookups fail with the same error
 * code. The asynchronous forms work out their result at once and hand it over through a GTask,
 * from which the finish functions take it.
 */
#include "loopback_resolver.h"

#include <gio/gio.h>

#include <cstring>

namespace {

struct LoopbackResolver {
  GResolver parent;
};
struct LoopbackResolverClass {
  GResolverClass parent;
};

// Generates loopback_resolver_get_type and ties in loopback_resolver_class_init and
// loopback_resolver_init by name, so those two functions must keep their names.
G_DEFINE_TYPE(LoopbackResolver, loopback_resolver, G_TYPE_RESOLVER)

bool isLoopbackName(const char* name) {
  // ".localhost" has 10 characters, so n > 10 asks for at least one before the dot and keeps name
  // + n - 10 inside the string. For "a.localhost" n is 11 and the comparison starts at index 1.
  // Case does not matter.
  const size_t n = std::strlen(name);
  return g_ascii_strcasecmp(name, "localhost") == 0 ||
         (n > 10 && g_ascii_strcasecmp(name + n - 10, ".localhost") == 0);
}

// Returns a new list that the caller must free, or null with error set.
GList* answer(const char* name, GResolverNameLookupFlags flags, GError** error) {
  if (!isLoopbackName(name)) {
    g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND,
                "Test resolver: \"%s\" is not looked up; tests use loopback only", name);
    return nullptr;
  }
  GList* addresses = nullptr;
  if (!(flags & G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY))
    addresses = g_list_append(addresses, g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV6));
  if (!(flags & G_RESOLVER_NAME_LOOKUP_FLAGS_IPV6_ONLY))
    addresses = g_list_prepend(addresses, g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  return addresses;
}

GList* lookupByNameWithFlags(GResolver*, const char* name, GResolverNameLookupFlags flags, GCancellable*,
                             GError** error) {
  return answer(name, flags, error);
}

GList* lookupByName(GResolver* resolver, const char* name, GCancellable* cancellable, GError** error) {
  return lookupByNameWithFlags(resolver, name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, error);
}

// The answer is ready at once, but the callback still has to come through the task, as callers of
// an asynchronous lookup expect. The task frees the list itself if nobody collects it, for
// instance after a cancellation. The unref at the end drops only this function's reference; GTask
// keeps itself alive until the callback has run.
void lookupByNameWithFlagsAsync(GResolver* resolver, const char* name, GResolverNameLookupFlags flags,
                                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  GError* error = nullptr;
  GList* addresses = answer(name, flags, &error);
  if (error)
    g_task_return_error(task, error);
  else
    g_task_return_pointer(task, addresses, reinterpret_cast<GDestroyNotify>(g_resolver_free_addresses));
  g_object_unref(task);
}

void lookupByNameAsync(GResolver* resolver, const char* name, GCancellable* cancellable, GAsyncReadyCallback callback,
                       gpointer data) {
  lookupByNameWithFlagsAsync(resolver, name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, callback, data);
}

// Passes ownership of the list to the caller, or moves the task's error into error and returns
// null. It serves the lookups with and without flags, since both make the same kind of task.
GList* lookupByNameFinish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Reverse and record lookups are never needed on loopback.
gchar* lookupByAddress(GResolver*, GInetAddress*, GCancellable*, GError** error) {
  g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Test resolver: no reverse lookups");
  return nullptr;
}

// The failure goes through the task too, so that the callback runs and a waiting caller is
// released.
void lookupByAddressAsync(GResolver* resolver, GInetAddress*, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_task_return_new_error(task, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Test resolver: no reverse lookups");
  g_object_unref(task);
}

gchar* lookupByAddressFinish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar*>(g_task_propagate_pointer(G_TASK(result), error));
}

GList* lookupRecords(GResolver*, const gchar*, GResolverRecordType, GCancellable*, GError** error) {
  g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Test resolver: no record lookups");
  return nullptr;
}

// Fails through the task in the same way as the reverse lookup, so the caller's callback still
// runs.
void lookupRecordsAsync(GResolver* resolver, const gchar*, GResolverRecordType, GCancellable* cancellable,
                        GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_task_return_new_error(task, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Test resolver: no record lookups");
  g_object_unref(task);
}

GList* lookupRecordsFinish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Each of the four kinds of lookup needs its blocking, asynchronous and finish entries set
// together, because a finish function can only read the task its own asynchronous partner made.
void loopback_resolver_class_init(LoopbackResolverClass* klass) {
  GResolverClass* r = G_RESOLVER_CLASS(klass);
  r->lookup_by_name = lookupByName;
  r->lookup_by_name_async = lookupByNameAsync;
  r->lookup_by_name_finish = lookupByNameFinish;
  r->lookup_by_name_with_flags = lookupByNameWithFlags;
  r->lookup_by_name_with_flags_async = lookupByNameWithFlagsAsync;
  r->lookup_by_name_with_flags_finish = lookupByNameFinish;
  r->lookup_by_address = lookupByAddress;
  r->lookup_by_address_async = lookupByAddressAsync;
  r->lookup_by_address_finish = lookupByAddressFinish;
  r->lookup_records = lookupRecords;
  r->lookup_records_async = lookupRecordsAsync;
  r->lookup_records_finish = lookupRecordsFinish;
}

void loopback_resolver_init(LoopbackResolver*) {}

}  // namespace

namespace testsupport {

// GLib takes its own reference to the default resolver, so the one from g_object_new is dropped
// here and the object lives on.
void installLoopbackResolver() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GResolver* resolver = G_RESOLVER(g_object_new(loopback_resolver_get_type(), nullptr));
  g_resolver_set_default(resolver);
  g_object_unref(resolver);
}

}  // namespace testsupport
