/*
 * Cuts the secret-bearing part off addresses and TURN entries before they are logged.
 */
#include "orvik_webrtc/services/log_redaction.h"

#include <nlohmann/json.hpp>

namespace orvik_webrtc {

std::string urlForLog(const std::string& url) {
  auto q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q) + "?***";
}

// Without a "#", find gives npos and substr returns the whole entry.
std::string turnEntryForLog(const std::string& entry) { return entry.substr(0, entry.find('#')); }

std::string turnListForLog(const std::vector<std::string>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(turnEntryForLog(e));
  // Invalid UTF-8 is replaced instead of throwing.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvik_webrtc
