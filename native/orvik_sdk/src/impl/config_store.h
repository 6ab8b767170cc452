// The configuration store: one JSON object in $XDG_CONFIG_HOME/orvik/config.json,
// mode 0600, replaced atomically on save. Keys the SDK does not know are kept
// as they are. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvik::sdk::impl::config {

using Json = nlohmann::ordered_json;

// The key that is never stored in the file: it belongs to the password store.
inline constexpr char kPasswordKey[] = "password";

void init();  // loads the file (creating it with the defaults when missing)
std::string path();

std::optional<Json> get(const std::string& key);
std::string getString(const std::string& key);  // "" when unset
// The stored text, else the built-in default of the key, else `fallback`.
std::string getStringOr(const std::string& key, const std::string& fallback);
bool getBool(const std::string& key, bool fallback);
int64_t getInt(const std::string& key, int64_t fallback);

void set(const std::string& key, Json value);  // null removes the key; throws for an empty key
std::string setMany(const std::string& jsonObject);  // "" or an error text; changes nothing on error
std::string save();  // "" or an error text

// The built-in defaults a new file starts with.
const Json& defaults();

// For tests: forget what was loaded, so the next call reads the file again.
void reset();

}  // namespace orvik::sdk::impl::config
