// The deep-link codec (format in docs/deep-links.md).
//   orvik://connect?payload=<base64url(JSON object)>
//   reruvozovid://connect?payload=...
//   reruvozovid://connect?sealed=<base64url(nonce|ciphertext|tag)>
// A sealed link is what the SDK hands to a client process it starts: the
// payload carries session credentials, and a command line is readable by
// every user of the machine, so it travels encrypted with a key that only the
// child's environment holds.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvik::sdk::impl::deeplink {

inline constexpr char kKeyEnv[] = "ORVIK_LINK_KEY";

// The payload object, or {"error": reason}.
nlohmann::ordered_json decode(const std::string& url);

// scheme: "orvik" or "reruvozovid".
std::string encode(const std::string& scheme, const nlohmann::ordered_json& payload);

// A fresh random key, in the text form kKeyEnv holds.
std::string newKey();
// Throws std::runtime_error when the key text is not a valid key.
std::string encodeSealed(const std::string& scheme, const nlohmann::ordered_json& payload,
                         const std::string& keyText);

}  // namespace orvik::sdk::impl::deeplink
