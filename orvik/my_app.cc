/*
 * Builds the application shell: picks the language, provides its catalog to the widgets below and
 * fills the window with a router that moves between the sign-in page and the desktop list by
 * sign-in state. A change of configuration leads through a posted check to build(), which replaces
 * the whole content but carries over pages pushed above the route. Links arriving while the
 * program runs are filtered for repeats, wait once if the router is not on screen yet, and are
 * then handed to a handler bound to the shell and not to the router. The shared state is the
 * current router pointer, which build() replaces.
 */
#include "orvik/my_app.h"

#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/inherited.h>
#include <toolkit/provider.h>
#include <toolkit/scale.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "orvik/pages/deeplink/deeplink_app.h"
#include "orvik/pages/login/login_page.h"
#include "orvik/pages/settings/settings_widgets.h"
#include "orvik/pages/vm_list/vm_list_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/deeplink_handler.h"

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }

// Splits at the first underscore: "zh_TW" gives language "zh" and country "TW", "en" gives a
// language alone. The script is left unset.
orvik_i18n::Locale splitCode(const std::string& code) {
  orvik_i18n::Locale l;
  auto us = code.find('_');
  if (us == std::string::npos) {
    l.languageCode = code;
  } else {
    l.languageCode = code.substr(0, us);
    l.countryCode = code.substr(us + 1);
  }
  return l;
}

// Deprecated language codes the platform may still hand out.
std::string canonicalLanguage(std::string lang) {
  std::transform(lang.begin(), lang.end(), lang.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lang == "iw") return "he";
  if (lang == "in") return "id";
  if (lang == "ji") return "yi";
  return lang;
}

// Bare language codes, searched by resolveLocale() after it has dealt with Chinese itself. The
// repeated entries do not change the result, as the search stops at the first match.
const char* const kSupportedLanguages[] = {"zh", "zh", "zh", "en", "ja", "ko", "de", "fr", "es", "ru", "pt", "ar", "th", "vi"};

// Only a new language changes what the shell draws; the screens follow
// their other settings themselves, and a rebuild would take down their
// open dialogs.
bool catalogChanged(const Gtk::Widget& app) {
  auto current = orvik_i18n::AppLocalizations::of(app);
  if (!current) return true;
  auto locale = MyApp::_getAppLocale();
  // Must be the same fallback as in build(); otherwise the comparison would be with a catalog that
  // build() would not load.
  if (!orvik_i18n::AppLocalizations::delegate.isSupported(locale)) locale = orvik_i18n::Locale{"zh", "", ""};
  auto next = orvik_i18n::AppLocalizations::delegate.load(locale).get();
  // Compares the catalogs' classes, not the locale codes, so two codes served by the same class
  // cause no rebuild.
  return !next || typeid(*current) != typeid(*next);
}

Gtk::Widget* routePage(const std::string& name) {
  // The screens behind the routes are separate work; until they land each
  // route shows a plain page naming it.
  auto* label = Gtk::make_managed<Gtk::Label>(name);
  label->set_name("route-" + name);
  return label;
}

}  // namespace

// Returns a managed widget that is already shown; the container it is put into takes ownership.
Gtk::Widget* makeErrorPage(const std::string& message) {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  page->set_name("error-page");
  page->get_style_context()->add_class("orvik-error-page");
  page->set_valign(Gtk::ALIGN_CENTER);
  page->set_halign(Gtk::ALIGN_CENTER);
  page->set_border_width(32);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->set_pixel_size(64);
  icon->get_style_context()->add_class("orvik-error-icon");
  auto* title = Gtk::make_managed<Gtk::Label>("加载失败");
  title->get_style_context()->add_class("orvik-error-title");
  auto* text = Gtk::make_managed<Gtk::Label>(message);
  text->set_justify(Gtk::JUSTIFY_CENTER);
  text->set_line_wrap(true);
  text->get_style_context()->add_class("orvik-error-message");
  page->pack_start(*icon, Gtk::PACK_SHRINK);
  page->pack_start(*title, Gtk::PACK_SHRINK);
  page->pack_start(*text, Gtk::PACK_SHRINK);
  page->show_all();

  // Runs at the first call only: the style sheet is added for the whole screen, and adding it for
  // each error page would pile up copies.
  static Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data(
        ".orvik-error-page { background-color: black; }"
        ".orvik-error-icon { color: #f44336; }"
        ".orvik-error-title { color: white; font-weight: bold; font-size: 24px; }"
        ".orvik-error-message { color: rgba(255,255,255,0.7); font-size: 16px; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  // The page fills its area with black, not only its content.
  auto* frame = Gtk::make_managed<Gtk::EventBox>();
  frame->get_style_context()->add_class("orvik-error-page");
  frame->add(*page);
  frame->show();
  return frame;
}

// The handler, the configuration listener and the link stream are set up before the first build().
// A link that comes before the router is on screen is held back by _handleDeepLinkUri().
MyApp::MyApp(std::shared_ptr<AuthProvider> auth, LinkStream* laterLinks)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _auth(std::move(auth)) {
  set_name("my-app");
  toolkit::theme::apply();
  // A link's launch is bound to the shell, which outlives the router that a
  // change of language rebuilds; its credential dialog shows above the shell.
  _deepLinkHost = std::make_unique<DialogCredentialHost>(*this);
  _linkHandler = [this](Gtk::Widget&, const std::string& link) {
    // Named first: GCC 12 destroys a class prvalue handed to a coroutine twice.
    DeepLinkOwner owner{token(), _deepLinkHost.get()};
    // The lambda captures nothing: owner and link are parameters, so they are copied into the
    // coroutine's frame and outlive this call. Captures would vanish with the lambda object at the
    // first suspension.
    [](DeepLinkOwner owner, std::string link) -> toolkit::Task<> {
      try {
        auto result = co_await DeepLinkHandler::handleDeepLink(owner, link);
        log().info(LogCategory::system,
                   std::string("DeepLink handled with result: DeepLinkHandleResult.") + deepLinkHandleResultName(result));
      } catch (...) {
        log().error(LogCategory::system, "Failed to handle DeepLink: " + describeError(std::current_exception()));
      }
    }(owner, link)
                                  .detach();
  };
  // A choice stored by the first build() also comes back through this listener; it leads to no
  // second build if the catalog in use already matches.
  _configSubscription = ConfigService::instance().addListener([this] { _onConfigChanged(); });
  _initDeepLinks(laterLinks);
  build();
}

MyApp::~MyApp() = default;

std::vector<std::string> MyApp::_getChineseFontFallbacks() {
  return {"Noto Sans CJK SC",    "Noto Sans CJK",     "Source Han Sans SC",  "Source Han Sans CN",
          "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback", "AR PL UMing CN",
          "AR PL UKai CN",       "STSong",            "SimSun",              "sans-serif"};
}

// Reads the stored choice without storing anything, unlike resolveLocale(), so it can be called
// from the change check without setting off another notification.
orvik_i18n::Locale MyApp::_getAppLocale() {
  auto code = ConfigService::instance().getLocale();
  if (!code) return orvik_i18n::Locale{"zh", "", ""};
  return splitCode(*code);
}

// Reads the locale from the environment, the first non-empty variable winning in this order.
// "zh_Hant_TW.UTF-8" gives language zh, script Hant, country TW. Empty means that the platform
// names no usable language.
std::optional<orvik_i18n::Locale> MyApp::deviceLocale() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value) return std::nullopt;
  std::string text = value;
  // These name the neutral locale and say nothing about the user's language.
  if (text == "C" || text == "POSIX" || text.rfind("C.", 0) == 0) return std::nullopt;
  std::string modifier;
  // The modifier is cut off first, as it stands behind the codeset: "zh_TW.UTF-8@hant" leaves
  // "zh_TW.UTF-8", then "zh_TW".
  if (auto at = text.find('@'); at != std::string::npos) {
    modifier = text.substr(at + 1);
    text.erase(at);
  }
  if (auto dot = text.find('.'); dot != std::string::npos) text.erase(dot);
  orvik_i18n::Locale l;
  // "zh_Hant_TW", "zh_TW", "zh-Hant", "zh"
  std::replace(text.begin(), text.end(), '-', '_');
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    auto us = text.find('_', start);
    parts.push_back(text.substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  l.languageCode = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    // Told apart by length alone: a four-letter part is a script, anything else a country. A later
    // part of the same kind replaces an earlier one.
    if (parts[i].size() == 4) l.scriptCode = parts[i];
    else l.countryCode = parts[i];
  }
  if (modifier == "hant" || modifier == "Hant") l.scriptCode = "Hant";
  if (l.languageCode.empty()) return std::nullopt;
  return l;
}

// A stored choice wins and is returned as it is. Otherwise the device's language is matched and
// the result stored, so later calls take the first branch. "zh_HK" becomes zh_TW, "pt_BR" becomes
// pt, and "iw" turns into "he", which is not in the list, so it ends as zh.
orvik_i18n::Locale MyApp::resolveLocale(const std::optional<orvik_i18n::Locale>& device) {
  auto& config = ConfigService::instance();
  if (auto stored = config.getLocale()) return splitCode(*stored);
  std::string chosen = "zh";
  if (device) {
    std::string lang = canonicalLanguage(device->languageCode);
    if (lang == "zh") {
      std::string country = device->countryCode;
      std::transform(country.begin(), country.end(), country.begin(), [](unsigned char c) { return std::toupper(c); });
      // These regions, or the Hant script with any country, select traditional Chinese; other
      // Chinese locales keep the simplified default.
      if (country == "TW" || country == "HK" || country == "MO" || device->scriptCode == "Hant") chosen = "zh_TW";
    } else {
      for (const char* supported : kSupportedLanguages)
        if (lang == supported) {
          chosen = supported;
          break;
        }
    }
  }
  // Not awaited: the caller needs only the chosen code, which is returned directly.
  config.setLocale(chosen).detach();
  return splitCode(chosen);
}

std::unique_ptr<toolkit::RouterConfig> MyApp::_createRouter(AuthProvider& auth) {
  auto config = std::make_unique<toolkit::RouterConfig>();
  config->routes = {
      {"/",
       [](const toolkit::RouteState&) {
         log().info(LogCategory::system, "Route: / (Login Page)");
         return Gtk::make_managed<LoginPage>();
       }},
      {"/vm_list",
       [](const toolkit::RouteState&) {
         log().info(LogCategory::system, "Route: /vm_list (VM List Page)");
         return Gtk::make_managed<VmListPage>();
       }},
  };
  // Holds auth by reference, so the provider must outlive the router; the shell's shared pointer
  // keeps it alive.
  config->redirect = [&auth](const toolkit::RouteState& state) -> std::optional<std::string> {
    // Until the sign-in state is known nobody is moved, or a signed-in user could be sent to the
    // login page too early.
    if (!auth.isInitialized()) return std::nullopt;
    if (auth.isLoggedIn() && state.path == "/") {
      log().info(LogCategory::system, "User already authenticated, redirecting to VM list");
      return "/vm_list";
    }
    if (!auth.isLoggedIn() && state.path != "/") {
      log().info(LogCategory::system, "User not authenticated, redirecting to login");
      return "/";
    }
    // The two rules exclude each other, and the target of each satisfies the other, so a redirect
    // cannot loop.
    return std::nullopt;
  };
  // The same object the redirect rule reads is named as the source of refreshes.
  config->refresh = &auth;
  config->initialLocation = "/";
  config->errorBuilder = [](const toolkit::RouteError& e) {
    return makeErrorPage(e.kind == toolkit::RouteError::Kind::notFound ? "页面不存在" : e.message);
  };
  return config;
}

// Replaces everything below the shell. It must not run from inside a handler of a page it would
// delete, which is why _onConfigChanged() only posts it. Only the first run consults the device's
// locale.
void MyApp::build() {
  // The locale comes first: resolving it may store a choice, which notifies
  // and rebuilds; building twice in a row is harmless.
  orvik_i18n::Locale locale = _builtOnce ? _getAppLocale() : resolveLocale(deviceLocale());
  _builtOnce = true;
  if (!orvik_i18n::AppLocalizations::delegate.isSupported(locale)) locale = orvik_i18n::Locale{"zh", "", ""};
  // The catalog is provided before any page is made, so that the new pages find it when they look
  // it up.
  toolkit::provideInherited(*this, orvik_i18n::AppLocalizations::delegate.load(locale).get());
  // GTK's own direction follows the process locale, not the catalog.
  toolkit::setDefaultTextDirection(locale.languageCode);

  // Pages pushed above the route's page (the settings screens) come back
  // around their own state, drawn in the new catalog.
  auto carried = std::make_shared<std::vector<std::function<Gtk::Widget*()>>>();
  // Starts at 1 because entry 0 is the route's own page, which the new router makes afresh. The
  // rebuilders must be collected now, while the old pages still exist.
  if (_router)
    for (size_t i = 1; i < _router->pages().size(); ++i)
      if (auto* page = dynamic_cast<CarriedPage*>(_router->pages()[i])) carried->push_back(page->rebuilder());

  if (_content) {
    remove(*_content);
    delete _content;
    _content = nullptr;
    // The router lives inside the deleted content, so the pointer would dangle; navigatorReady()
    // relies on it being null until a new one is made.
    _router = nullptr;
  }
  // Managed, so that it dies with the application; remove() above hands a
  // managed child back to us, which is why the old one is deleted there.
  auto* scaled = Gtk::make_managed<toolkit::ScaledView>([this, carried](toolkit::Scale&) -> Gtk::Widget* {
    auto config = _createRouter(*_auth);
    auto* router = Gtk::make_managed<toolkit::Router>(std::move(*config));
    _router = router;
    // Pushed in their old order, so the page that was on top ends on top again.
    for (auto& make : *carried) router->push(make());
    // Emptied after use, so that a further run of the callback does not push the same pages twice.
    carried->clear();
    router->Gtk::Widget::show();
    return router;
  });
  _content = scaled;
  pack_start(*scaled, Gtk::PACK_EXPAND_WIDGET);
  scaled->show();
}

void MyApp::_onConfigChanged() {
  log().info(LogCategory::system, "Config changed, refreshing app locale");
  // Rebuilding from inside a setter's notification would tear down the page
  // whose handler is still running: rebuild on the next loop iteration.
  toolkit::postToMain([token = token(), this] {
    if (token.alive() && catalogChanged(*this)) build();
  });
}

// A null stream or a failure to listen is logged and leaves the shell working without later links.
// The subscription is kept in a member, as the callback uses this.
void MyApp::_initDeepLinks(LinkStream* laterLinks) {
  try {
    if (!laterLinks) throw std::runtime_error("no link facility");
    _linkSubscription = laterLinks->listen(
        [this](const std::string& link) {
          log().info(LogCategory::system, "DeepLink received from app_links: " + DeepLinkHandler::describe(link));
          _handleDeepLinkUri(link);
        },
        [](std::exception_ptr e) { log().error(LogCategory::system, "DeepLink stream error: " + describeError(e)); });
    log().info(LogCategory::system, "DeepLink listener initialized successfully");
  } catch (...) {
    log().error(LogCategory::system, "Failed to initialize DeepLink listener", std::current_exception(),
                std::string("(no stack trace)"));
  }
}

// For a widget outside any window GTK returns its topmost ancestor, not null, so having a toplevel
// is not enough: it must really be one.
bool MyApp::navigatorReady() const {
  return _router && _router->get_toplevel() && _router->get_toplevel()->get_is_toplevel();
}

// Drops a link that equals the last accepted one and comes less than two seconds after it: at
// 1,999,999 microseconds it is ignored, at 2,000,000 it is taken. A different link passes at once.
void MyApp::_handleDeepLinkUri(const std::string& link) {
  auto now = _now();
  if (_lastDeepLink && *_lastDeepLink == link && _lastDeepLinkTime &&
      std::chrono::duration_cast<std::chrono::microseconds>(now - *_lastDeepLinkTime).count() <= 1999999) {
    log().warn(LogCategory::system, "Duplicate DeepLink ignored: " + DeepLinkHandler::describe(link));
    return;
  }
  // Noted only for accepted links, so ignored repeats do not lengthen the two seconds. It is noted
  // before the readiness check, so repeats are also dropped while a retry is waiting.
  _lastDeepLink = link;
  _lastDeepLinkTime = now;
  if (!navigatorReady()) {
    log().warn(LogCategory::system, "Navigator not ready, retrying DeepLink in 1 second...");
    // A second link arriving meanwhile is retried on its own.
    handOnAsync(link).detach();
    return;
  }
  handOn(link);
}

// Takes the link by value, since the caller's string may be gone after the delay. It calls
// handOn() directly, because going through _handleDeepLinkUri() again would repeat the duplicate
// check and could start further retries.
toolkit::Task<> MyApp::handOnAsync(std::string link) {
  co_await toolkit::delay(1000);
  // One retry only: if the router is still not on screen, the link is given up with an error in
  // the log.
  if (!navigatorReady()) {
    log().error(LogCategory::system, "Still no Navigator context after retry, DeepLink lost");
    co_return;
  }
  handOn(link);
}

// Both callers check navigatorReady() first, which guarantees that the router dereferenced here is
// not null.
void MyApp::handOn(const std::string& link) {
  if (_linkHandler) _linkHandler(*_router, link);
}

}  // namespace orvik
