// What the SDK reports about the machine.
#pragma once

#include <string>
#include <vector>

namespace orvik::sdk::impl::sys {

struct Interface {
  std::string name;
  bool loopback = false;
  std::vector<unsigned char> hwAddr;  // empty when the interface has none
};

// The hardware address of the first interface, in the given order, that is
// not a loopback and has a non-zero address: lower-case, colon-separated.
// "none" when no interface qualifies.
std::string pickMacAddress(const std::vector<Interface>& interfaces);

// The machine's interfaces in the kernel's order.
std::vector<Interface> listInterfaces();

// A desktop's display name from its raw server name (see docs/native-sdk.md).
std::string decodeVmName(const std::string& raw);

}  // namespace orvik::sdk::impl::sys
