/*
 * Asks the bound library for a desktop's display name and the machine's MAC address,
 * synchronously.
 */
#include "orvik_sdk/api/system.h"

#include "orvik_sdk/sdk_lib.h"

namespace orvik_sdk {

std::string systemDecodeVmName(const std::string& rawName) {
  return SdkLib::instance().api().systemDecodeVmName(rawName);
}
std::string systemGetMacAddress() { return SdkLib::instance().api().systemGetMacAddress(); }

}  // namespace orvik_sdk
