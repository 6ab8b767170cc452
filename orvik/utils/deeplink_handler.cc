#include "orvik/utils/deeplink_handler.h"

#include <glib.h>

#include "orvik/services/sdk_log_service.h"

namespace orvik {
namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

const char* deepLinkHandleResultName(DeepLinkHandleResult r) {
  switch (r) {
    case DeepLinkHandleResult::success: return "success";
    case DeepLinkHandleResult::invalid: return "invalid";
    case DeepLinkHandleResult::expired: return "expired";
    case DeepLinkHandleResult::error: return "error";
  }
  return "error";
}

bool DeepLinkHandler::isDeepLink(const std::string& text) {
  auto t = trim(text);
  return t.rfind("orvik://", 0) == 0 || t.rfind("reruvozovid://", 0) == 0;
}

std::string DeepLinkHandler::describe(const std::string& text) {
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), static_cast<gssize>(text.size()));
  std::string fingerprint = std::string(sum).substr(0, 8);
  g_free(sum);
  auto t = trim(text);
  auto colon = t.find("://");
  if (isDeepLink(text) && colon != std::string::npos) return t.substr(0, colon + 3) + " link #" + fingerprint;
  return "text of " + std::to_string(text.size()) + " characters #" + fingerprint;
}

toolkit::Task<DeepLinkHandleResult> DeepLinkHandler::handleDeepLink(Gtk::Widget&, std::string link) {
  // The launch itself is not part of this build yet: the link is refused
  // plainly rather than half handled.
  LogService::instance().warn(LogCategory::system, "DeepLink launch is not available: " + describe(link));
  co_return DeepLinkHandleResult::error;
}

}  // namespace orvik
