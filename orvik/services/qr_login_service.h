#pragma once
// QR sign-in sessions on the management server, through the SDK. Failures
// never escape: they become unsuccessful results with a message.

#include <toolkit/task.h>

#include <chrono>
#include <optional>
#include <string>

#include "orvik/models/vm_model.h"
#include "orvik/services/api_service.h"

namespace orvik {

enum class QrStatus { pending, scanned, confirmed, expired, invalid };

struct QrGenerateResult {
  bool success = false;
  std::optional<std::string> sessionId;
  std::optional<std::string> qrDataUrl;
  std::optional<std::chrono::system_clock::time_point> expireAt;
  std::optional<std::string> message;
};

struct QrStatusResult {
  bool success = false;
  QrStatus status = QrStatus::invalid;
  std::optional<std::string> accessToken;
  std::optional<std::string> username;
  std::optional<std::string> message;
};

class QrLoginService {
 public:
  static QrLoginService& instance();

  toolkit::Task<QrGenerateResult> generateQrCode();
  toolkit::Task<QrStatusResult> checkStatus(std::string sessionId);

  static QrStatus statusFromText(const std::optional<std::string>& text);
  static Json _decodeResponse(const std::string& text);
  static std::optional<std::chrono::system_clock::time_point> _dateFromMillis(const Json& value);

 private:
  QrLoginService() = default;
  // Points the SDK's server client at the configured server and holds it, in
  // the same gate as ApiService's requests, until the returned slot goes: a
  // connection test must neither re-point it under a QR request nor be
  // re-pointed by one.
  toolkit::Task<ApiService::RequestSlot> _ensureSdkApiClient();
};

}  // namespace orvik
