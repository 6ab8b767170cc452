/* The C entry points of liborvik_sdk.so. The client resolves these by name at
 * run time; every other symbol of the library is hidden.
 *
 * Buffers: argument buffers are allocated by the library
 * (orvik_sdk_bytes_new/resize) so that the library can free them after a
 * dispatch, which takes ownership of the buffer in every case, errors
 * included. Result blocks of synchronous calls are the library's until handed
 * back to orvik_sdk_release_result. Blocks posted for asynchronous calls are
 * only lent for the duration of the post call: the host copies them. */
#ifndef ORVIK_SDK_ABI_H
#define ORVIK_SDK_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ORVIK_SDK_BUILDING)
#define ORVIK_SDK_EXPORT __attribute__((visibility("default")))
#else
#define ORVIK_SDK_EXPORT
#endif

/* Version of these entry points' shapes, checked by orvik_sdk_init_host_api.
 * The function table has its own check, the content hash. */
#define ORVIK_SDK_ABI_VERSION 1

/* A synchronous call's result block: the address of the block and its length. */
typedef struct OrvikSdkResult {
  uint8_t* data;
  int32_t length;
} OrvikSdkResult;

/* Posts one result block to the reply port of an asynchronous call, from any
 * thread. The host copies the bytes before it returns; nonzero means taken. */
typedef int32_t (*OrvikSdkPostFn)(int64_t port, const uint8_t* data, int32_t length);

/* What the host tells the library about itself before the first call. */
typedef struct OrvikSdkHostApi {
  uint32_t struct_size; /* sizeof(OrvikSdkHostApi) as the host knows it */
  uint32_t abi_version; /* ORVIK_SDK_ABI_VERSION of the host */
} OrvikSdkHostApi;

typedef struct OrvikSdkShutdownWatcher OrvikSdkShutdownWatcher;

/* The interface hash of the function table the library was built with. */
ORVIK_SDK_EXPORT int32_t orvik_sdk_content_hash(void);

/* Runs a synchronous function. Never returns an empty block: failures come
 * back as native-failure blocks. */
ORVIK_SDK_EXPORT OrvikSdkResult orvik_sdk_call_sync(int32_t function, uint8_t* args,
                                                    int32_t capacity, int32_t length);

/* Queues an asynchronous function on the library's workers; its result block
 * is posted to `port` through the stored post function. */
ORVIK_SDK_EXPORT void orvik_sdk_call_async(int32_t function, int64_t port, uint8_t* args,
                                           int32_t capacity, int32_t length);

ORVIK_SDK_EXPORT void orvik_sdk_release_result(OrvikSdkResult result);

/* A byte vector of the given capacity; NULL for a negative capacity or when
 * memory is short. */
ORVIK_SDK_EXPORT uint8_t* orvik_sdk_bytes_new(int32_t capacity);
/* Grows or shrinks a vector from orvik_sdk_bytes_new, keeping its content up
 * to the new capacity. A capacity of 0 frees it and answers NULL; on failure
 * the old vector is left as it was and NULL is answered. */
ORVIK_SDK_EXPORT uint8_t* orvik_sdk_bytes_resize(uint8_t* bytes, int32_t capacity);

ORVIK_SDK_EXPORT void orvik_sdk_store_post(OrvikSdkPostFn post);

/* 0 when the library speaks the host's ABI version, -1 for a missing or
 * short table, -2 for another version. */
ORVIK_SDK_EXPORT int32_t orvik_sdk_init_host_api(const OrvikSdkHostApi* api);

/* The watcher that the host drops when its process ends: dropping it stops
 * the workers (queued calls are abandoned, running ones are waited for a
 * short while), stops all posting and shuts the SDK down. */
ORVIK_SDK_EXPORT OrvikSdkShutdownWatcher* orvik_sdk_shutdown_watcher_new(void);
ORVIK_SDK_EXPORT void orvik_sdk_shutdown_watcher_drop(OrvikSdkShutdownWatcher* watcher);

#ifdef __cplusplus
}
#endif

#endif
