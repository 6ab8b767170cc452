#pragma once
// The root view of the normal launch: the localized, themed application
// with its two routes, rebuilt whenever the configuration notifies, and the
// listener for links the system hands the running process.

#include <gtkmm/box.h>
#include <orvik_i18n/l10n/locale.h>
#include <toolkit/broadcast.h>
#include <toolkit/lifetime.h>
#include <toolkit/router.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

class AuthProvider;
class DeepLinkHost;

class MyApp : public Gtk::Box, public toolkit::Lifetime {
 public:
  // Hands a later link to whoever can connect it (the deep-link handler).
  using LinkHandler = std::function<void(Gtk::Widget& context, const std::string& link)>;
  // The system's stream of later links, when the link facility offers one.
  using LinkStream = toolkit::Broadcast<std::string>;

  MyApp(std::shared_ptr<AuthProvider> auth, LinkStream* laterLinks);
  ~MyApp() override;

  static orvik_i18n::Locale _getAppLocale();
  static std::vector<std::string> _getChineseFontFallbacks();
  static std::unique_ptr<toolkit::RouterConfig> _createRouter(AuthProvider& auth);
  // The locale to use, from the stored language or the device's locale;
  // stores the choice when nothing was stored.
  static orvik_i18n::Locale resolveLocale(const std::optional<orvik_i18n::Locale>& device);
  // The device's preferred locale, from the environment.
  static std::optional<orvik_i18n::Locale> deviceLocale();

  void _onConfigChanged();
  void _handleDeepLinkUri(const std::string& link);

  toolkit::Router* router() const { return _router; }
  // For tests: what later links are handed to, and the clock.
  void setLinkHandlerForTesting(LinkHandler h) { _linkHandler = std::move(h); }
  void setClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) { _now = std::move(now); }

 private:
  void build();
  void _initDeepLinks(LinkStream* laterLinks);
  bool navigatorReady() const;
  void handOn(const std::string& link);
  toolkit::Task<> handOnAsync(std::string link);

  std::shared_ptr<AuthProvider> _auth;
  toolkit::Router* _router = nullptr;  // the navigator key: the current router
  Gtk::Widget* _content = nullptr;
  toolkit::Subscription _configSubscription;
  toolkit::Subscription _linkSubscription;
  std::optional<std::string> _lastDeepLink;
  std::optional<std::chrono::steady_clock::time_point> _lastDeepLinkTime;
  bool _builtOnce = false;
  LinkHandler _linkHandler;
  std::unique_ptr<DeepLinkHost> _deepLinkHost;
  std::function<std::chrono::steady_clock::time_point()> _now = [] { return std::chrono::steady_clock::now(); };
};

// The page shown for a location that matches no route.
Gtk::Widget* makeErrorPage(const std::string& message);

}  // namespace orvik
