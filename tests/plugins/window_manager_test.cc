// The window-management service on a real GTK window, checked through X11.
// Xvfb runs no window manager: what a window manager would do with a hint
// on a shown window (keep above, skip the task bar) cannot be seen here;
// what X11 itself shows is the geometry, the hints GDK writes and the
// states a window carries when it is mapped.

#include <gtest/gtest.h>
#include <gtkmm/headerbar.h>
#include <window_manager/window_manager.h>
#include <window_manager/window_manager_plugin.h>

#include <cmath>

#include "plugin_host.h"
#include "x11_probe.h"

namespace window_manager {
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << " x " << s.height; }
}  // namespace window_manager

using namespace plugintest;
using window_manager::Size;
using window_manager::TitleBarStyle;
using window_manager::WindowError;
using window_manager::WindowManager;

namespace {

std::shared_ptr<WindowManager> windowManagerOf(Host& host) {
  host.add("WindowManagerPlugin", window_manager_plugin_register_with_registrar);
  auto wm = host.registry().service<WindowManager>();
  if (!wm) throw std::runtime_error("no window manager service");
  return wm;
}

// Waits until X11 shows what pred expects of the window.
template <class Pred>
bool waitForX11(Pred pred, int ms = 3000) {
  return toolkit::runLoopUntil(pred, ms);
}

// What the runner does before any client code: a window with a minimum of
// 800 x 600, shown at three quarters of the monitor.
void runnerWindow(Host& host) {
  GdkGeometry hints = {};
  hints.min_width = 800;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(host.window().gobj(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  host.show(1440, 810);
}

TEST(WindowManagerPlugin, SizeCentreMinimumAndTitleReachTheXServer) {
  Host host;
  auto wm = windowManagerOf(host);
  host.show(640, 480);

  Size got = await(wm->setSize({1000.9, 700}));
  EXPECT_EQ(got, (Size{1000, 700})) << "fractions are cut towards zero";
  EXPECT_EQ(wm->size(), (Size{1000, 700}));
  wm->center();
  wm->setMinimumSize({700, 500});
  wm->setTitle("ORVIK Cloud Desktop");

  ASSERT_TRUE(waitForX11([&] {
    auto g = x11Geometry(display(), host.xid());
    return g.x == 460 && g.y == 190 && g.minWidth == 700;
  })) << "window at " << x11Geometry(display(), host.xid()).x << "," << x11Geometry(display(), host.xid()).y;
  auto g = x11Geometry(display(), host.xid());
  EXPECT_EQ(g.width, 1000);
  EXPECT_EQ(g.height, 700);
  EXPECT_EQ(g.minHeight, 500);
  EXPECT_EQ(x11Title(display(), host.xid()), "ORVIK Cloud Desktop");
}

// The launcher row of the start-up table, applied in the start-up order to
// the runner's window, whose own 800 x 600 minimum would raise 420 x 240.
TEST(WindowManagerPlugin, LauncherWindowTakesItsSizeDespiteTheRunnersMinimum) {
  Host host;
  auto wm = windowManagerOf(host);
  runnerWindow(host);

  await(wm->ensureInitialized());
  await(wm->setTitleBarStyle(TitleBarStyle::normal));
  EXPECT_EQ(await(wm->setSize({420, 240})), (Size{420, 240}));
  wm->center();
  wm->setMinimumSize({360, 200});
  wm->setSkipTaskbar(false);
  wm->setTitle("ORVIK");
  wm->show();
  wm->focus();

  ASSERT_TRUE(waitForX11([&] {
    auto g = x11Geometry(display(), host.xid());
    return g.width == 420 && g.height == 240 && g.x == 750 && g.y == 420 && g.minWidth == 360;
  }));
  EXPECT_EQ(x11Geometry(display(), host.xid()).minHeight, 200);
  EXPECT_EQ(x11Title(display(), host.xid()), "ORVIK");
  EXPECT_TRUE(waitForX11([&] { return x11InputFocus(display()) == host.xid(); }));
}

TEST(WindowManagerPlugin, MinimumSetHereRaisesASmallerSize) {
  Host host;
  auto wm = windowManagerOf(host);
  host.show(900, 700);
  wm->setMinimumSize({800, 600});
  EXPECT_EQ(await(wm->setSize({500, 400})), (Size{800, 600}));
  EXPECT_EQ(x11Geometry(display(), host.xid()).width, 800);
}

TEST(WindowManagerPlugin, FullScreenWithoutAWindowManagerCoversTheMonitorAndComesBack) {
  Host host;
  auto wm = windowManagerOf(host);
  host.show(800, 600);
  wm->center();
  ASSERT_TRUE(waitForX11([&] { return x11Geometry(display(), host.xid()).x == 560; }));

  await(wm->setFullScreen(true));
  EXPECT_TRUE(wm->isFullScreen());
  ASSERT_TRUE(waitForX11([&] {
    auto g = x11Geometry(display(), host.xid());
    return g.x == 0 && g.y == 0 && g.width == 1920 && g.height == 1080;
  }));
  EXPECT_TRUE(x11HasState(display(), host.xid(), "_NET_WM_STATE_FULLSCREEN"));

  await(wm->setFullScreen(false));
  EXPECT_FALSE(wm->isFullScreen());
  EXPECT_FALSE(x11HasState(display(), host.xid(), "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_TRUE(waitForX11([&] {
    auto g = x11Geometry(display(), host.xid());
    return g.x == 560 && g.y == 240 && g.width == 800 && g.height == 600;
  }));
  // Asking for the state the window is in already changes nothing.
  await(wm->setFullScreen(false));
  EXPECT_FALSE(wm->isFullScreen());
}

// The full-screen row of the start-up table: everything is applied before
// the window is first shown.
TEST(WindowManagerPlugin, FullScreenAskedBeforeShowingHoldsWhenMapped) {
  Host host;
  auto wm = windowManagerOf(host);
  await(wm->setTitleBarStyle(TitleBarStyle::hidden));
  await(wm->setSize({1920, 1080}));
  wm->center();
  wm->setMinimumSize({800, 600});
  await(wm->setFullScreen(true));
  EXPECT_TRUE(wm->isFullScreen());
  wm->show();
  ASSERT_TRUE(waitForX11([&] { return x11Geometry(display(), host.xid()).viewable; }));
  EXPECT_TRUE(x11HasState(display(), host.xid(), "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_TRUE(x11DecorationsOff(display(), host.xid()));
  auto g = x11Geometry(display(), host.xid());
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.width, 1920);
  EXPECT_EQ(g.height, 1080);
  EXPECT_TRUE(wm->isFullScreen());
}

// A window manager that announces full screen and then ignores the request:
// the caller hears of it instead of waiting for ever.
TEST(WindowManagerPlugin, FullScreenRefusedByTheWindowManagerFails) {
  std::unique_ptr<SilentWindowManager> silent;
  GdkDisplay* d = extraDisplay(1280, 720, [&](const std::string& name) {
    silent = std::make_unique<SilentWindowManager>(name, std::vector<std::string>{"_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"});
  });
  Host host(d);
  auto wm = windowManagerOf(host);
  host.show(800, 600);
  EXPECT_THROW(await(wm->setFullScreen(true)), WindowError);
  EXPECT_FALSE(wm->isFullScreen());
}

TEST(WindowManagerPlugin, HiddenTitleBarTakesTheDecorationsAway) {
  Host host;
  auto wm = windowManagerOf(host);
  host.show(800, 600);
  await(wm->setTitleBarStyle(TitleBarStyle::hidden));
  EXPECT_TRUE(waitForX11([&] { return x11DecorationsOff(display(), host.xid()); }));
  await(wm->setTitleBarStyle(TitleBarStyle::normal));
  EXPECT_TRUE(waitForX11([&] { return !x11DecorationsOff(display(), host.xid()); }));
}

// The runner puts a header bar on the window under GNOME Shell and Wayland.
TEST(WindowManagerPlugin, HeaderBarFollowsTitleAndTitleBarStyle) {
  Host host;
  auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
  bar->set_title("ORVIK 云桌面");
  bar->set_show_close_button(true);
  bar->show();
  host.window().set_titlebar(*bar);
  auto wm = windowManagerOf(host);
  host.show(800, 600);

  wm->setTitle("ORVIK雲桌面");
  EXPECT_EQ(bar->get_title(), "ORVIK雲桌面");
  EXPECT_TRUE(waitForX11([&] { return x11Title(display(), host.xid()) == "ORVIK雲桌面"; }));

  await(wm->setTitleBarStyle(TitleBarStyle::hidden));
  settle(100);
  EXPECT_FALSE(bar->get_mapped());
  await(wm->setTitleBarStyle(TitleBarStyle::normal));
  settle(100);
  EXPECT_TRUE(bar->get_mapped());
}

// Hints GDK writes into _NET_WM_STATE when the window is mapped; once it is
// shown only a window manager would act on them.
TEST(WindowManagerPlugin, TaskBarAndAboveHintsGoOutWithTheWindow) {
  struct Case {
    bool skipTaskbar, above;
  };
  for (Case c : {Case{false, false}, Case{true, true}}) {
    Host host;
    auto wm = windowManagerOf(host);
    wm->setSkipTaskbar(c.skipTaskbar);
    wm->setAlwaysOnTop(c.above);
    wm->show();
    ASSERT_TRUE(waitForX11([&] { return x11Geometry(display(), host.xid()).viewable; }));
    EXPECT_EQ(x11HasState(display(), host.xid(), "_NET_WM_STATE_SKIP_TASKBAR"), c.skipTaskbar);
    EXPECT_EQ(x11HasState(display(), host.xid(), "_NET_WM_STATE_ABOVE"), c.above);
  }
}

TEST(WindowManagerPlugin, DestroyTakesTheWindowAwayAndLaterCallsFail) {
  Host host;
  auto wm = windowManagerOf(host);
  host.show(800, 600);
  unsigned long xid = host.xid();
  await(wm->destroy());
  EXPECT_FALSE(host.windowAlive());
  EXPECT_TRUE(waitForX11([&] { return !x11WindowExists(display(), xid); }));
  EXPECT_THROW(await(wm->setFullScreen(true)), WindowError);
  EXPECT_THROW(wm->size(), WindowError);
  EXPECT_THROW(await(wm->destroy()), WindowError);
}

TEST(WindowManagerPlugin, CloseAsksTheWindowLikeItsCloseButton) {
  Host host;
  auto wm = windowManagerOf(host);
  host.show(800, 600);
  bool asked = false;
  host.window().signal_delete_event().connect([&](GdkEventAny*) {
    asked = true;
    return true;  // refused: the window stays
  });
  wm->close();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return asked; }, 2000));
  EXPECT_TRUE(x11Geometry(display(), host.xid()).viewable);
}

TEST(WindowManagerPlugin, ViewOutsideAnyWindowFailsClearly) {
  auto project = toolkit::EngineProject::create();
  project->setApplicationLibraryPath("/nonexistent/libclient_app.so");
  auto* view = new toolkit::ClientView(project);
  auto registrar = view->registrarForPlugin("WindowManagerPlugin");
  window_manager_plugin_register_with_registrar(registrar.get());
  auto wm = view->registry().service<WindowManager>();
  ASSERT_TRUE(wm);
  EXPECT_THROW(await(wm->ensureInitialized()), WindowError);
  EXPECT_THROW(wm->center(), WindowError);
  EXPECT_THROW(wm->setTitle("x"), WindowError);
  delete view;
  // The service outlives the view without touching it.
  EXPECT_THROW(wm->show(), WindowError);
}

TEST(WindowManagerPlugin, MeaninglessSizesAreRefused) {
  Host host;
  auto wm = windowManagerOf(host);
  host.show(800, 600);
  for (Size bad : {Size{0, 600}, Size{800, -1}, Size{NAN, 600}, Size{INFINITY, 600}})
    EXPECT_THROW(await(wm->setSize(bad)), WindowError) << bad.width << "x" << bad.height;
  EXPECT_THROW(wm->setMinimumSize({-5, 10}), WindowError);
  EXPECT_EQ(x11Geometry(display(), host.xid()).width, 800);
}

}  // namespace
