// The client's entry point: called by the client view once the plug-ins are
// registered. It brings up the SDK and the services, shapes the window and
// runs the root view of the launch mode: the normal application, or the
// deep-link launcher when the process was started with a link.
#include <app_links/app_links.h>
#include <screen_info/screen_info.h>
#include <toolkit/client_view.h>
#include <toolkit/debug_print.h>
#include <toolkit/provider.h>
#include <toolkit/timer.h>
#include <window_manager/window_manager.h>

#include <orvik_sdk/api/config.h>
#include <orvik_sdk/sdk_runtime_service.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvik/my_app.h"
#include "orvik/pages/deeplink/deeplink_app.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/deeplink_handler.h"
#include "orvik/utils/platform_utils.h"
#include "orvik/utils/window_titles.h"

#if __has_include("orvik/utils/embedded_assets.h")
#include "orvik/utils/embedded_assets.h"
// Set only when the header is present at compile time. _initServices() tests it, so a build
// without embedded images still compiles and just skips the preload.
#define ORVIK_HAVE_ASSETS 1
#endif

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }
void console(const std::string& line) { toolkit::debugPrint(line); }

// The process-wide state of start-up: what main made lives as long as the process.
struct Startup {
  // Set as the first step of clientMain(). windowManager() and the link lookup dereference it
  // without a check, so neither may run earlier.
  toolkit::ClientView* view = nullptr;
  std::shared_ptr<AuthProvider> auth;
  // Makes the AuthProvider reachable from the root widget's tree; filled once the root exists, in
  // either launch mode.
  std::shared_ptr<toolkit::Provider> scope;
};
Startup& startup() {
  // Allocated once and never deleted, so no destructor of these objects runs during process exit,
  // when other statics may already be gone.
  static Startup* s = new Startup();
  return *s;
}

std::shared_ptr<window_manager::WindowManager> windowManager() {
  return startup().view->registry().service<window_manager::WindowManager>();
}

// Looks at the first argument only; a link further back is not found. An error while judging it is
// logged and counts as no link here.
std::optional<std::string> _checkDeepLinkArgs(const std::vector<std::string>& args) {
  try {
    if (args.empty()) return std::nullopt;
    const std::string& first = args.front();
    log().info(LogCategory::system, "Checking startup args: " + DeepLinkHandler::describe(first));
    if (DeepLinkHandler::isDeepLink(first)) {
      log().info(LogCategory::system, "DeepLink detected in startup args");
      return first;
    }
  } catch (...) {
    log().error(LogCategory::system, "Failed to check DeepLink args", std::current_exception());
  }
  return std::nullopt;
}

// A link on the command line wins; only without one is the platform's link facility asked for the
// link that started the process.
toolkit::Task<std::optional<std::string>> _checkInitialDeepLink(std::vector<std::string> args) {
  if (auto link = _checkDeepLinkArgs(args)) co_return link;
  try {
    auto links = startup().view->registry().service<app_links::AppLinks>();
    // Caught just below: a missing facility is logged and ends as "no link", not as a failed
    // start.
    if (!links) throw std::runtime_error("no link facility");
    auto initial = links->initialLink();
    if (initial && DeepLinkHandler::isDeepLink(*initial)) {
      log().info(LogCategory::system, "Initial DeepLink detected before MyApp: " + DeepLinkHandler::describe(*initial));
      co_return initial;
    }
  } catch (...) {
    log().error(LogCategory::system, "Failed to check initial DeepLink", std::current_exception());
  }
  co_return std::nullopt;
}

// The order matters: the configuration is loaded before thin mode is stored in it, and the log
// gets its level before the messages below. A failure skips the steps after it but does not stop
// start-up.
toolkit::Task<> _initServices() {
  try {
    auto& config = ConfigService::instance();
    co_await config.init();
    if (PlatformUtils::isELinux()) {
      co_await config.setThinMode(true);
      console("[eLinux] Thin mode enabled automatically");
    }
    // The SDK's "debug" key decides the log level; config.debug() is only reported in the message
    // below.
    bool debugSwitch = orvik_sdk::configGetBool("debug", false);
    log().init(debugSwitch, debugSwitch ? LogLevel::debug : LogLevel::info);
    if (debugSwitch) {
#ifdef NDEBUG
      const char* buildDebug = "false";
#else
      const char* buildDebug = "true";
#endif
      log().info(LogCategory::system, std::string("Application starting... (Debug mode: ") + buildDebug +
                                           ", User config: " + (config.debug() ? "true" : "false") + ")");
    }
#ifdef ORVIK_HAVE_ASSETS
    EmbeddedAssets::preloadImages();
#endif
    if (debugSwitch) {
      log().info(LogCategory::system, "Images preloaded to memory");
      log().info(LogCategory::system, "All services initialized");
    }
  } catch (...) {
    // Goes to the console because the log may not have been set up when the failure came.
    console("Failed to initialize services: " + describeError(std::current_exception()));
  }
}

std::string _getWindowTitle() { return windowTitleFor(ConfigService::instance().getLocale()); }

struct WindowOptions {
  window_manager::TitleBarStyle titleBarStyle = window_manager::TitleBarStyle::normal;
  window_manager::Size size;
  window_manager::Size minimumSize;
  bool fullScreen = false;
  std::string title;
};

// Coroutine parameters are taken by value: a reference to a temporary would
// dangle across the first suspension.
toolkit::Task<> applyOptions(std::shared_ptr<window_manager::WindowManager> wmPtr, WindowOptions o) {
  auto& wm = *wmPtr;
  co_await wm.setTitleBarStyle(o.titleBarStyle);
  // A full-screen, maximised or minimised window is first brought back to its normal state, so
  // that the size and centring below act on an ordinary window.
  if (wm.isFullScreen()) co_await wm.setFullScreen(false);
  if (wm.isMaximized()) wm.unmaximize();
  if (wm.isMinimized()) wm.restore();
  co_await wm.setSize(o.size);
  wm.center();
  wm.setMinimumSize(o.minimumSize);
  // Full screen comes after the size and the minimum, so the window has a normal shape to return
  // to.
  if (o.fullScreen) co_await wm.setFullScreen(true);
  wm.setSkipTaskbar(false);
  wm.setTitle(o.title);
}

// Shapes and shows the window for the launch mode. The configuration must be loaded by now, since
// the normal mode takes the full-screen setting and the title's locale from it. A failure is
// reported and start-up goes on with the window as it stands.
toolkit::Task<> _initWindowManager(bool deepLink) {
  try {
    auto wm = windowManager();
    if (!wm) throw std::runtime_error("no window-management facility");
    co_await wm->ensureInitialized();
    if (deepLink) {
      // The launcher takes neither the stored full-screen setting nor the display size into
      // account: 420x240, with a minimum of 360x200.
      WindowOptions launcher{window_manager::TitleBarStyle::normal, {420, 240}, {360, 200}, false, "ORVIK"};
      co_await applyOptions(wm, launcher);
      wm->show();
      wm->focus();
      log().info(LogCategory::system, "Window manager initialized: deeplink launcher 420x240");
      co_return;
    }
    bool fullscreen = ConfigService::instance().fullscreen();
    auto screens = startup().view->registry().service<screen_info::ScreenInfo>();
    if (!screens) throw std::runtime_error("no screen-information facility");
    auto display = screens->primaryDisplay();
    double w = display.width, h = display.height;
    WindowOptions options;
    options.minimumSize = {800, 600};
    options.title = _getWindowTitle();
    if (fullscreen) {
      options.titleBarStyle = window_manager::TitleBarStyle::hidden;
      options.size = {w, h};
      options.fullScreen = true;
    } else {
      // Three quarters of the display, but not under the minimum: 1920x1080 gives 1440x810, while
      // 1024x768 would give 768x576 and so becomes 800x600.
      options.size = {std::max(800.0, 0.75 * w), std::max(600.0, 0.75 * h)};
    }
    co_await applyOptions(wm, options);
    wm->show();
    wm->focus();
    wm->setAlwaysOnTop(true);
    // Raised above whatever started it, then an ordinary window again.
    [](std::shared_ptr<window_manager::WindowManager> wm) -> toolkit::Task<> {
      // Detached, so start-up does not wait out the half second; the shared pointer in the
      // parameter keeps the manager alive meanwhile.
      co_await toolkit::delay(500);
      try {
        wm->setAlwaysOnTop(false);
      } catch (...) {
      }
    }(wm).detach();
    std::string shape = fullscreen ? "fullscreen=" + std::to_string(static_cast<long>(w)) + "x" +
                                         std::to_string(static_cast<long>(h))
                                   : "windowed=" + std::to_string(static_cast<long>(0.75 * w)) + "x" +
                                         std::to_string(static_cast<long>(0.75 * h));
    log().info(LogCategory::system, "Window manager initialized: " + shape + ", min=800x600");
  } catch (...) {
    console("Failed to initialize window manager: " + describeError(std::current_exception()));
  }
}

// The link is looked for before the window is shaped because it decides the launch mode, and the
// services come before the window because its shape depends on their settings.
toolkit::Task<> clientMain(toolkit::ClientView* view) {
  startup().view = view;
  // The streaming engine takes its WebRTC library and channels from the plug-ins.
  orvik_webrtc::StreamingPlatform::bindRegistry(&view->registry());
  toolkit::setUncaughtErrorHandler([](std::exception_ptr e) {
    std::string text = describeError(e);
    console("Uncaught interface error: " + text);
    console("Interface error: " + text);
    console("Stack Trace: (not recorded for C++ exceptions)");
  });
  try {
    // A failed SDK start is only reported; the steps after it still run.
    co_await orvik_sdk::SdkRuntimeService::ensureInitialized();
  } catch (...) {
    console("SDK runtime init failed: " + describeError(std::current_exception()));
  }
  auto link = co_await _checkInitialDeepLink(view->entrypointArguments());
  co_await _initServices();
  if (!PlatformUtils::isELinux()) co_await _initWindowManager(link.has_value());

  if (!link) {
    auto auth = std::make_shared<AuthProvider>();
    startup().auth = auth;
    // Finishes before MyApp creates its router, whose redirect rule reads the sign-in state.
    co_await auth->init();
    auto links = view->registry().service<app_links::AppLinks>();
    // Without a link facility the shell gets a null stream; it logs that and runs without later
    // links.
    auto* app = Gtk::make_managed<MyApp>(auth, links ? &links->laterLinks() : nullptr);
    startup().scope = toolkit::Provider::attach(*app);
    startup().scope->provideValue<AuthProvider>(auth);
    view->setRoot(*app);
    app->show();
    co_return;
  }
  log().info(LogCategory::system, "Launching as DeepLink mode");
  // Reached only with a link, so the optional holds a value. The callback looks the window manager
  // up when it runs, not now.
  auto* root = Gtk::make_managed<DeepLinkApp>(*link, [] {
    auto wm = windowManager();
    if (!wm) throw std::runtime_error("no window-management facility");
    wm->close();
  });
  // Created at its first lookup, never initialised, disposed with the tree.
  startup().scope = toolkit::Provider::attach(*root);
  startup().scope->registerFactory<AuthProvider>([](toolkit::Provider&) { return std::make_shared<AuthProvider>(); });
  view->setRoot(*root);
  root->show();
}

}  // namespace
}  // namespace orvik

// C linkage and default visibility keep the symbol's name plain and exported, so it can be found
// by name. The coroutine is detached: this function may return while start-up is still waiting, so
// the view must stay alive beyond the call.
extern "C" __attribute__((visibility("default"))) void toolkit_client_main(toolkit::ClientView* view) {
  orvik::clientMain(view).detach();
}
