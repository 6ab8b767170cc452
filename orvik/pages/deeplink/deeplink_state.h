#pragma once
// The deep-link launcher's state and flows, apart from its widget: decode
// the link, check its age and fields, launch it through the SDK with
// credential retry, then close the launcher. The widget draws page() and
// implements DeepLinkAppHost.

#include <toolkit/change_notifier.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <functional>
#include <optional>
#include <string>

#include "orvik/utils/deeplink_handler.h"

namespace orvik {

class DeepLinkAppHost : public DeepLinkHost {
 public:
  // Closes the launcher's window, which ends the application; throws when
  // it cannot.
  virtual void closeLauncherWindow() = 0;
  virtual void exitProcess(int status) = 0;
  // The error page's close button.
  virtual void closeApplication() = 0;
};

class DeepLinkAppState : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  enum class Page { loading, error, connected, unknownError, session };

  // The page's fixed texts.
  static constexpr const char* kLoadingText = "正在处理连接...";
  static constexpr const char* kErrorTitle = "无法连接";
  static constexpr const char* kUnknownErrorTitle = "未知错误";
  static constexpr const char* kUnknownErrorMessage = "无法解析连接参数";
  static constexpr const char* kCloseButton = "关闭";

  DeepLinkAppState(std::string link, DeepLinkAppHost& host);

  // Runs the launch once; the widget calls it after its first frame.
  toolkit::Task<> _parseDeepLink();

  // Which page to show. The streaming session's page (a launch that settled
  // neither as connected nor as failed, as a "reruvozovid://" link's will) is
  // chosen here: Page::session, with the payload in deepLinkData().
  Page page() const;
  std::string errorTitle() const { return page() == Page::unknownError ? kUnknownErrorTitle : kErrorTitle; }
  std::string errorText() const { return page() == Page::unknownError ? kUnknownErrorMessage : _errorMessage.value_or(""); }
  std::string connectedText() const;

  bool isLoading() const { return _isLoading; }
  const std::optional<std::string>& errorMessage() const { return _errorMessage; }
  bool nativeConnected() const { return _nativeConnected; }
  const std::optional<std::string>& connectType() const { return _connectType; }
  const std::optional<Json>& deepLinkData() const { return _deepLinkData; }
  const std::string& link() const { return _link; }

  // The error page's close button.
  void close();

  // For tests: whether this process runs under the embedded-Linux backend.
  void setELinuxForTesting(bool v) { _eLinux = v; }

 private:
  toolkit::Task<> _connectNativeDeepLink(Json data, std::string connectType, std::string vmId,
                                         std::optional<std::string> server);
  toolkit::Task<> _closeLauncherWindow();
  void fail(std::string message);

  std::string _link;
  DeepLinkAppHost& _host;
  bool _isLoading = true;
  std::optional<std::string> _errorMessage;
  bool _nativeConnected = false;
  std::optional<std::string> _connectType;
  std::optional<Json> _deepLinkData;
  std::optional<bool> _eLinux;
};

}  // namespace orvik
