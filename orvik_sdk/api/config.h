// The SDK's configuration store. Every call is synchronous and throws the
// bridge's StateError before the library is bound.
#pragma once

#include <cstdint>
#include <string>

namespace orvik_sdk {

// The stored value, or defaultValue when the key is unset.
bool configGetBool(const std::string& key, bool defaultValue);
int32_t configGetInt(const std::string& key, int32_t defaultValue);
// The remembered password.
std::string configGetPassword();
// Path of the configuration file.
std::string configGetPath();
// The stored value, empty when unset.
std::string configGetString(const std::string& key);
void configInit();
// Writes the store; empty on success, else an error text.
std::string configSave();
void configSetBool(const std::string& key, bool value);
// Sets every key of a JSON object; empty on success, else an error text.
std::string configSetManyJson(const std::string& json);
// Callers ignore the answer.
std::string configSetPassword(const std::string& password);
void configSetString(const std::string& key, const std::string& value);

}  // namespace orvik_sdk
