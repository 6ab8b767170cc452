// The remembered password. Kept in the desktop's Secret Service when one
// answers on the session bus; otherwise in a file encrypted with AES-256-GCM
// under a key derived from this machine's id and the user's id. It never goes
// into the configuration file or the log.
#pragma once

#include <string>

namespace orvik::sdk::impl::secret {

// "" on success, else an error text. An empty password forgets it everywhere.
std::string storePassword(const std::string& password);
// "" when none is remembered or it cannot be read (the reason is logged).
std::string loadPassword();

// Path of the encrypted fallback file.
std::string filePath();

// For tests: forget that the Secret Service was found missing, so the next
// call asks the bus again.
void resetServiceProbe();

}  // namespace orvik::sdk::impl::secret
