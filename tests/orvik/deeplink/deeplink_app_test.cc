// The launcher's window and the running shell's links, under a private X
// server: the real SDK through the real bridge, fake viewers on PATH.
#include <gtkmm/button.h>
#include <gtkmm/window.h>
#include <orvik_sdk/api/config.h>

#include "core_test_support.h"
#include "deeplink_support.h"
#include "orvik/my_app.h"
#include "orvik/pages/deeplink/deeplink_app.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/config_service.h"
#include "widget_tree.h"
#include "xvfb.h"

using namespace orvik;
using coretest::CoreEnvironment;
using deeplinktest::makeLink;
using deeplinktest::rdpPayload;

namespace {

int starts(const std::string& home, const std::string& viewer) {
  std::string text = deeplinktest::slurp(home + "/record/" + viewer + ".starts");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The same link handed twice in a row to the running client connects once;
// handed again after two seconds it connects again.
TEST(DeepLinkShell, ALinkHandedTwiceToTheRunningClientConnectsOnce) {
  deeplinktest::Viewers viewers(CoreEnvironment::home());
  viewers.install("xfreerdp");
  auto auth = std::make_shared<AuthProvider>();
  toolkit::Broadcast<std::string> links;
  Gtk::Window window;
  auto* app = Gtk::make_managed<MyApp>(auth, &links);
  window.add(*app);
  window.set_default_size(1280, 720);
  window.show_all();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return app->router() != nullptr; }, 5000));
  auto now = std::chrono::steady_clock::now();
  app->setClockForTesting([&] { return now; });
  std::string link = makeLink(rdpPayload());
  links.emit(link);
  now += std::chrono::milliseconds(1500);
  links.emit(link);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return starts(CoreEnvironment::home(), "xfreerdp") >= 1; }, 20000));
  toolkit::runLoopUntil([] { return false; }, 1500);  // a second launch would have started by now
  EXPECT_EQ(starts(CoreEnvironment::home(), "xfreerdp"), 1);
  now += std::chrono::milliseconds(1000);
  links.emit(link);
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return starts(CoreEnvironment::home(), "xfreerdp") == 2; }, 20000));
  window.remove();
  delete app;
}

// Arabic lays the launcher out right to left; its error page's one button
// has the focus, so Enter or Space closes it.
TEST(DeepLinkWindow, ErrorPageInArabicHasItsButtonFocused) {
  orvik_sdk::configSetString("language", "ar");
  Gtk::Window window;
  int closed = 0;
  auto* app = Gtk::make_managed<DeepLinkApp>(makeLink(rdpPayload(16000)), [&] { ++closed; });
  window.add(*app);
  window.set_default_size(420, 240);
  window.show_all();
  Gtk::Button* button = nullptr;
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        button = dynamic_cast<Gtk::Button*>(testsupport::find(*app, "launcher-close"));
        return button && button->is_focus();
      },
      15000))
      << static_cast<int>(app->state().page()) << " " << app->state().errorText();
  EXPECT_EQ(app->state().errorText(), "连接已过期，请重新获取连接");
  EXPECT_EQ(Gtk::Widget::get_default_direction(), Gtk::TEXT_DIR_RTL);
  button->activate();  // what Enter or Space on it does
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return closed == 1; }, 3000));
  orvik_sdk::configSetString("language", "en");
  window.remove();
  delete app;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 1920, 1080);
  testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
  return RUN_ALL_TESTS();
}
