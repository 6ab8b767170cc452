// The records libspice-usbredir.so hands out, in the layout its callers read
// in place (64-bit, natural alignment). The client mirrors them on its side;
// the asserts here keep both sides on the same offsets.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

extern "C" {

struct SpiceUsbredirStatus {
  int32_t connected;  // nonzero: the SPICE main channel is up
  char* url;          // "spice://host:port" (never the password); may be null
  int32_t total_devices;
  int32_t connected_devices;
  int32_t max_channels;        // usbredir channels the server offers
  int32_t available_channels;  // of those, not carrying a device
  GList* devices;              // of SpiceUsbredirDevice*
};

struct SpiceUsbredirDevice {
  char* id;  // what connect_device and disconnect_device take
  uint16_t vendor_id;
  uint16_t product_id;
  char* description;
  int32_t connected;  // nonzero: redirected to the virtual machine
};

}  // extern "C"

static_assert(offsetof(SpiceUsbredirStatus, connected) == 0);
static_assert(offsetof(SpiceUsbredirStatus, url) == 8);
static_assert(offsetof(SpiceUsbredirStatus, total_devices) == 16);
static_assert(offsetof(SpiceUsbredirStatus, connected_devices) == 20);
static_assert(offsetof(SpiceUsbredirStatus, max_channels) == 24);
static_assert(offsetof(SpiceUsbredirStatus, available_channels) == 28);
static_assert(offsetof(SpiceUsbredirStatus, devices) == 32);
static_assert(offsetof(SpiceUsbredirDevice, id) == 0);
static_assert(offsetof(SpiceUsbredirDevice, vendor_id) == 8);
static_assert(offsetof(SpiceUsbredirDevice, product_id) == 10);
static_assert(offsetof(SpiceUsbredirDevice, description) == 16);
static_assert(offsetof(SpiceUsbredirDevice, connected) == 24);
static_assert(offsetof(GList, data) == 0 && offsetof(GList, next) == 8 && offsetof(GList, prev) == 16);
