/*
 * Opens QR sign-in sessions and asks for their state, turning the SDK's JSON answers into plain
 * result structs. Both public calls take the same path: obtain a request slot with the SDK's
 * client pointed at the configured server, await the SDK call, decode its text, then copy the
 * fields out. generateQrCode yields the session id that checkStatus is later asked with. The slot
 * is a local of each try block, so it is held until the answer has been read. An exception on the
 * way is logged and replaced by a fresh unsuccessful result.
 */
#include "orvik/services/qr_login_service.h"

#include <orvik_sdk/api/orvik_api.h>
#include <orvik_sdk/sdk_runtime_service.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }

// A missing key and a null both give no value, while a value of another type throws; the callers'
// catch blocks turn that into a failed result, so a malformed answer is not half accepted.
std::optional<std::string> optionalText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(std::string("Type error: \"") + key + "\" must be a string");
  return it->get<std::string>();
}

// "data" must be an object or absent.
const Json* dataOf(const Json& answer) {
  auto it = answer.find("data");
  if (it == answer.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw TypeError("Type error: \"data\" must be an object");
  return &*it;
}

// A message that is not a string is kept as its JSON text, so {"message": 42} still gives "42"
// instead of losing the reason.
std::optional<std::string> messageOf(const Json& answer) {
  auto it = answer.find("message");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Allocated once and not deleted, so no destructor runs at exit while something may still be using
// the service.
QrLoginService& QrLoginService::instance() {
  static QrLoginService* s = new QrLoginService();
  return *s;
}

// The comparison is exact and case-sensitive: "Pending", an unknown word and a missing status all
// become invalid.
QrStatus QrLoginService::statusFromText(const std::optional<std::string>& text) {
  if (!text) return QrStatus::invalid;
  if (*text == "pending") return QrStatus::pending;
  if (*text == "scanned") return QrStatus::scanned;
  if (*text == "confirmed") return QrStatus::confirmed;
  if (*text == "expired") return QrStatus::expired;
  return QrStatus::invalid;
}

// Text that is not JSON throws from the parser; valid JSON of another kind, such as an array,
// becomes an ordinary failure answer that the callers read like one from the server.
Json QrLoginService::_decodeResponse(const std::string& text) {
  auto j = Json::parse(text);
  if (j.is_object()) return j;
  return Json{{"success", false}, {"message", "Invalid SDK QR response"}};
}

std::optional<std::chrono::system_clock::time_point> QrLoginService::_dateFromMillis(const Json& value) {
  int64_t ms;
  if (value.is_number_integer()) {
    ms = value.get<int64_t>();
  } else if (value.is_number_float() && std::isfinite(value.get<double>())) {
    // A fractional value loses its fraction toward zero: 1500.9 becomes 1500 ms. NaN and infinity
    // have been turned away by the test above.
    ms = static_cast<int64_t>(std::trunc(value.get<double>()));
  } else {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

toolkit::Task<ApiService::RequestSlot> QrLoginService::_ensureSdkApiClient() {
  co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
  ApiService& api = ApiService::instance();
  co_await api.waitForTest();
  // The request is counted only after waitForTest has let it through, and the slot is made at
  // once, before anything below can throw, so that it stands for this count on the error path too.
  ++api._requestsInFlight;
  ApiService::RequestSlot slot(&api);
  // serverAddress answers the user's own server even while a deep-link
  // launch has the SDK's key pointed elsewhere.
  std::string server = ConfigService::instance().serverAddress();
  // A client already set to this address is left as it is; a changed configuration leads to a new
  // apiInit, whose non-empty answer is an error text.
  if (orvik_sdk::apiIsInitialized() && orvik_sdk::apiGetBaseUrl() == server) co_return std::move(slot);
  std::string error = orvik_sdk::apiInit(server);
  if (!error.empty()) throw std::runtime_error(error);
  co_return std::move(slot);
}

toolkit::Task<QrGenerateResult> QrLoginService::generateQrCode() {
  log().info(LogCategory::login, "Generating QR code for login");
  QrGenerateResult result;
  try {
    auto held = co_await _ensureSdkApiClient();
    auto answer = _decodeResponse(co_await orvik_sdk::apiQrGenerate());
    auto success = answer.find("success");
    // Only the JSON boolean true counts; 1 or "true" goes to the failure branch.
    if (success != answer.end() && *success == true) {
      result.success = true;
      if (const Json* data = dataOf(answer)) {
        result.sessionId = optionalText(*data, "sessionId");
        result.qrDataUrl = optionalText(*data, "qrDataUrl");
        if (auto e = data->find("expireAt"); e != data->end()) result.expireAt = _dateFromMillis(*e);
      }
    } else {
      result.message = messageOf(answer).value_or("生成二维码失败");
    }
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::login, "Failed to generate QR code", error);
    // Fields filled before the exception are dropped, so a failure cannot carry success or a
    // session id.
    result = QrGenerateResult{};
    result.message = "网络错误: " + describeError(error);
  }
  co_return result;
}

toolkit::Task<QrStatusResult> QrLoginService::checkStatus(std::string sessionId) {
  QrStatusResult result;
  try {
    auto held = co_await _ensureSdkApiClient();
    auto answer = _decodeResponse(co_await orvik_sdk::apiQrStatus(sessionId));
    auto success = answer.find("success");
    // Looked up before the success test because a refused answer may still carry a status, for
    // example "expired", which the failure branch reports.
    const Json* data = dataOf(answer);
    if (success != answer.end() && *success == true) {
      result.success = true;
      if (data) {
        result.status = statusFromText(optionalText(*data, "status"));
        result.accessToken = optionalText(*data, "accessToken");
        // It becomes a header line of every later request; the SDK would
        // refuse it too, but only after the dialog had reported a sign-in.
        if (result.accessToken && std::any_of(result.accessToken->begin(), result.accessToken->end(), [](char ch) {
              return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
            }))
          throw std::runtime_error("Access token refused: it holds a line break or another control character");
        result.username = optionalText(*data, "username");
      }
    } else {
      result.status = data ? statusFromText(optionalText(*data, "status")) : QrStatus::invalid;
      result.message = messageOf(answer);
    }
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::login, "Failed to check QR status", error);
    result = QrStatusResult{};
    result.message = "网络错误: " + describeError(error);
  }
  co_return result;
}

}  // namespace orvik
