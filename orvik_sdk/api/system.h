// Facts about the machine and the desktops' names. Both calls throw the
// bridge's StateError before the library is bound.
#pragma once

#include <string>

namespace orvik_sdk {

// A desktop's display name for its raw name.
std::string systemDecodeVmName(const std::string& rawName);
// The MAC address, or "none".
std::string systemGetMacAddress();

}  // namespace orvik_sdk
