/*
 * Forwards each configuration call to the operation of the same name on the SDK library's api
 * object, passing arguments and results through unchanged. No value is kept here.
 */
#include "orvik_sdk/api/config.h"

#include "orvik_sdk/sdk_lib.h"

namespace orvik_sdk {

namespace {
// Looked up again at every call and not cached, so a call made too early does not spoil later ones
// with a stale reference.
SdkLibApi& api() { return SdkLib::instance().api(); }
}  // namespace

bool configGetBool(const std::string& key, bool defaultValue) {
  return api().configGetBool(key, defaultValue);
}
int32_t configGetInt(const std::string& key, int32_t defaultValue) {
  return api().configGetInt(key, defaultValue);
}
std::string configGetPassword() { return api().configGetPassword(); }
std::string configGetPath() { return api().configGetPath(); }
std::string configGetString(const std::string& key) { return api().configGetString(key); }
void configInit() { api().configInit(); }
std::string configSave() { return api().configSave(); }
void configSetBool(const std::string& key, bool value) { api().configSetBool(key, value); }
std::string configSetManyJson(const std::string& json) { return api().configSetManyJson(json); }
std::string configSetPassword(const std::string& password) {
  return api().configSetPassword(password);
}
void configSetString(const std::string& key, const std::string& value) {
  api().configSetString(key, value);
}

}  // namespace orvik_sdk
