/*
 * Takes one launch link from raw text to a final outcome. _parseDeepLink() checks format, age and
 * completeness in turn, then passes the connection to _connectNativeDeepLink(); both record what
 * happened in a few fields and notify. page() derives the page to draw from those fields alone, so
 * their order of checking decides which outcome wins.
 */
#include "orvik/pages/deeplink/deeplink_state.h"

#include <orvik_sdk/sdk_runtime_service.h>

#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/orvik_remote_page_factory.h"
#include "orvik/utils/platform_utils.h"

namespace orvik {
namespace {
LogService& log() { return LogService::instance(); }

// A missing key and an explicit null both give nullopt. A value that is not a string is returned
// as its JSON text, so a vmId of 42 becomes "42".
std::optional<std::string> optionalText(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}
}  // namespace

DeepLinkAppState::DeepLinkAppState(std::string link, DeepLinkAppHost& host) : _link(std::move(link)), _host(host) {}

// The order matters. After a failed or a native connection _parseDeepLink() still stores the
// payload, so the error and connected checks must precede the session answer, which is what
// remains when neither applies.
DeepLinkAppState::Page DeepLinkAppState::page() const {
  if (_isLoading) return Page::loading;
  if (_errorMessage) return Page::error;
  if (_nativeConnected) return Page::connected;
  if (!_deepLinkData) return Page::unknownError;
  return Page::session;
}

std::string DeepLinkAppState::connectedText() const {
  return std::string("正在启动 ") + _connectType.value_or("") + " 连接...";
}

// Records the failure and notifies, but does not throw: the caller has to return by itself.
void DeepLinkAppState::fail(std::string message) {
  _isLoading = false;
  _errorMessage = std::move(message);
  notifyListeners();
}

toolkit::Task<> DeepLinkAppState::_parseDeepLink() {
  try {
    log().info(LogCategory::system, "Parsing DeepLink: " + DeepLinkHandler::describe(_link));
    co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
    auto payload = DeepLinkHandler::parseDeepLink(_link);
    if (!payload) {
      fail("DeepLink 格式无效");
      co_return;
    }
    // Age is tested before completeness, so a link that is both expired and incomplete is reported
    // as expired.
    auto age = DeepLinkHandler::checkAge(*payload);
    if (age.expired) {
      log().warn(LogCategory::system, age.warning());
      fail("连接已过期，请重新获取连接");
      co_return;
    }
    if (!DeepLinkHandler::isComplete(*payload)) {
      fail("DeepLink 缺少连接参数");
      co_return;
    }
    // A copy, because the connection consumes it while the payload must stay whole for the session
    // page.
    Json data = (*payload)["data"];
    std::string type = (*payload)["connectType"].get<std::string>();
    auto vmId = optionalText(*payload, "vmId");
    auto server = optionalText(*payload, "server");
    log().info(LogCategory::system, "Parsed DeepLink: type=" + type + ", vmId=" + vmId.value_or("null") +
                                        ", server=" + server.value_or("null"));
    // Named first: GCC 12 destroys a class prvalue handed to a coroutine twice.
    std::string id = vmId.value_or("");
    // No result comes back: a failed connection has already called fail(), and the lines below run
    // all the same without changing the page shown.
    co_await _connectNativeDeepLink(std::move(data), type, id, server);
    _deepLinkData = std::move(*payload);
    _isLoading = false;
    log().info(LogCategory::system, "DeepLink parsed successfully, ready to connect");
    notifyListeners();
  } catch (const toolkit::Cancelled&) {
    // Cancellation is passed on untouched, since it is no connection failure and must not put up
    // an error page.
    throw;
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::system, "Failed to parse DeepLink", error);
    fail("解析 DeepLink 出错: " + describeError(error));
  }
}

toolkit::Task<> DeepLinkAppState::_connectNativeDeepLink(Json data, std::string connectType, std::string vmId,
                                                         std::optional<std::string> server) {
  try {
    DeepLinkOwner owner{token(), &_host};
    auto code = co_await DeepLinkHandler::connectFromPayloadWithAuthRetry(owner, connectType, std::move(data), server, vmId);
    if (code == kSessionInProcessCode) {
      // This process was started for this very session: it shows it itself
      // rather than handing the link to the SDK again.
      log().info(LogCategory::system, "DeepLink: the streaming session runs in this process");
      // Returning with neither an error nor _nativeConnected set is the signal: once the caller
      // has stored the payload and cleared _isLoading, page() answers session.
      co_return;
    }
    if (code != "ok") {
      fail("连接失败: " + code);
      co_return;
    }
    _isLoading = false;
    _nativeConnected = true;
    _connectType = connectType;
    notifyListeners();
    co_await _closeLauncherWindow();
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::system, "Failed to connect native DeepLink", error);
    fail("连接出错: " + describeError(error));
  }
}

// Under embedded Linux the process exits directly. Elsewhere the window is asked to close, and
// exit is the fallback when that throws.
toolkit::Task<> DeepLinkAppState::_closeLauncherWindow() {
  bool eLinux = _eLinux.value_or(PlatformUtils::isELinux());
  if (eLinux) {
    _host.exitProcess(0);
    co_return;
  }
  try {
    _host.closeLauncherWindow();
  } catch (...) {
    log().warn(LogCategory::system, "Failed to close launcher window: " + describeError(std::current_exception()));
    _host.exitProcess(0);
  }
}

void DeepLinkAppState::close() { _host.closeApplication(); }

}  // namespace orvik
