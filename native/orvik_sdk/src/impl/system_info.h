// What the SDK reports about the machine.
#pragma once

#include <string>
#include <vector>

namespace orvik::sdk::impl::sys {

struct Interface {
  std::string name;
  bool loopback = false;
  std::vector<unsigned char> hwAddr;  // empty when the interface has none
  bool physical = false;              // a device stands behind it (not a bridge, tunnel, veth...)
  bool up = false;
};

// The machine's identity for MAC sign-in, lower-case and colon-separated, or
// "none". It must not change with the order in which the kernel happens to
// list interfaces, nor with virtual interfaces that come and go:
//  1. a physical interface with a non-zero, universally administered unicast
//     address; one that is up before one that is down, then by name;
//  2. else a physical interface with any non-zero unicast address (virtual
//     machines often have only locally administered ones), in the same order;
//  3. else the first interface, in the given order, that is not a loopback and
//     has a non-zero address.
std::string pickMacAddress(const std::vector<Interface>& interfaces);

// The machine's interfaces in the kernel's order (by interface index), read
// from `sysfsNet` (normally /sys/class/net). When that folder cannot be read,
// the interfaces that getifaddrs lists, none of them counted as physical.
std::vector<Interface> listInterfaces(const std::string& sysfsNet = "/sys/class/net");

// A desktop's display name from its raw server name (see docs/native-sdk.md).
std::string decodeVmName(const std::string& raw);

}  // namespace orvik::sdk::impl::sys
