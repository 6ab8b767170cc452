// The screen-information service against private X servers of known sizes.

#include <gtest/gtest.h>
#include <screen_info/screen_info.h>
#include <screen_info/screen_info_plugin.h>

#include "plugin_host.h"

// Xlib's macros clash with gtkmm and gtest: last.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using namespace plugintest;
using screen_info::DisplayInfo;
using screen_info::ScreenInfo;

namespace {

std::shared_ptr<ScreenInfo> screenInfoOf(Host& host) {
  host.add("ScreenRetrieverPlugin", screen_info_plugin_register_with_registrar);
  auto info = host.registry().service<ScreenInfo>();
  if (!info) throw std::runtime_error("no screen information service");
  return info;
}

struct Monitor {
  int x, y, width, height;
  bool primary;
};

// Splits the server's one screen into RandR monitors before GDK looks.
void defineMonitors(const std::string& name, const std::vector<Monitor>& monitors) {
  Display* d = XOpenDisplay(name.c_str());
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  ASSERT_TRUE(res && res->noutput > 0);
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    XRRMonitorInfo* info = XRRAllocateMonitor(d, 1);
    std::string monitorName = "TEST-" + std::to_string(i);
    info->name = XInternAtom(d, monitorName.c_str(), False);
    info->primary = m.primary;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->mwidth = m.width / 4;
    info->mheight = m.height / 4;
    // Taking the real output replaces the output's own automatic monitor.
    info->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
  }
  XRRFreeScreenResources(res);
  XSync(d, False);
  XCloseDisplay(d);
}

struct SizeCase {
  int width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class ScreenSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(ScreenSizes, PrimaryDisplayIsTheServersScreen) {
  auto c = GetParam();
  Host host(extraDisplay(c.width, c.height));
  auto info = screenInfoOf(host)->primaryDisplay();
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Servers, ScreenSizes,
                         testing::Values(SizeCase{1024, 768}, SizeCase{1000, 700}, SizeCase{2560, 1440}));

// The monitor, not the X screen: a screen wider than its one monitor, as
// with a desktop spanning several. (GDK takes only monitors that have an
// output, and Xvfb has one output, so a second monitor cannot be shown here;
// on X11 GDK reports a primary monitor whenever there is any.)
TEST(ScreenInfoPlugin, SizeIsTheMonitorsNotTheScreens) {
  GdkDisplay* d = extraDisplay(3840, 1080, [](const std::string& name) {
    defineMonitors(name, {{0, 0, 1280, 1024, true}});
  });
  Host host(d);
  auto info = screenInfoOf(host)->primaryDisplay();
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 1024);
}

// Before the view is in a window the default display is the one asked.
TEST(ScreenInfoPlugin, ViewOutsideAnyWindowUsesTheDefaultDisplay) {
  auto project = toolkit::EngineProject::create();
  project->setApplicationLibraryPath("/nonexistent/libclient_app.so");
  auto* view = new toolkit::ClientView(project);
  auto registrar = view->registrarForPlugin("ScreenRetrieverPlugin");
  screen_info_plugin_register_with_registrar(registrar.get());
  auto service = view->registry().service<ScreenInfo>();
  ASSERT_TRUE(service);
  delete view;
  auto info = service->primaryDisplay();
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);
}

}  // namespace
