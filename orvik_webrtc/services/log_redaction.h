#pragma once
// What log lines may show of addresses and TURN settings: no session
// address's query (it can carry a session token) and no TURN credential.

#include <string>
#include <vector>

namespace orvik_webrtc {

// The URL with its query, if any, replaced by "?***".
std::string urlForLog(const std::string& url);

// A TURN list entry cut before its first "#" ("host:port#user#credential").
std::string turnEntryForLog(const std::string& entry);

// The entries, each cut, joined as a JSON list.
std::string turnListForLog(const std::vector<std::string>& entries);

}  // namespace orvik_webrtc
