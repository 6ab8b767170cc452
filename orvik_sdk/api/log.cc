/*
 * Passes log setup, level changes and lines straight to the bound library; no level is checked or
 * stored here.
 */
#include "orvik_sdk/api/log.h"

#include "orvik_sdk/sdk_lib.h"

namespace orvik_sdk {

void logInit(int32_t level) { SdkLib::instance().api().logInit(level); }
void logSetLevel(int32_t level) { SdkLib::instance().api().logSetLevel(level); }
void logWrite(int32_t level, const std::string& target, const std::string& message) {
  SdkLib::instance().api().logWrite(level, target, message);
}

}  // namespace orvik_sdk
