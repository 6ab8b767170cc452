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

#include <gtkmm/entry.h>
#include <gtkmm/overlay.h>
#include <toolkit/modal.h>

#include <filesystem>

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

std::vector<Gtk::Entry*> entriesUnder(Gtk::Widget& w) {
  std::vector<Gtk::Entry*> out;
  if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) out.push_back(e);
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) {
      auto more = entriesUnder(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  return out;
}

std::string shot(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(ORVIK_BUILD_DIR) / "screenshots" / "deeplink";
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

// The launcher's pages with the real credential dialog over it: a refused
// login asks, the typed password connects, the launcher closes. Pictures of
// the loading page, the dialog and the connected page in zh and en.
TEST(DeepLinkWindow, TheCredentialDialogOverTheLauncherConnects) {
  deeplinktest::Viewers viewers(CoreEnvironment::home());
  viewers.install("xfreerdp");
  for (const char* language : {"zh", "en"}) {
    orvik_sdk::configSetString("language", language);
    {
      // A launch that does not answer: the loading page.
      viewers.mode("silent");
      Gtk::Window window;
      auto* app = Gtk::make_managed<DeepLinkApp>(makeLink(rdpPayload()), [] {});
      window.add(*app);
      window.set_default_size(420, 240);
      window.move(0, 0);
      window.show_all();
      ASSERT_TRUE(toolkit::runLoopUntil([&] { return viewers.started("xfreerdp"); }, 15000));
      toolkit::runLoopUntil([] { return false; }, 300);
      EXPECT_EQ(app->state().page(), DeepLinkAppState::Page::loading);
      testsupport::screenshot(std::getenv("DISPLAY"), shot(std::string("loading-") + language), 420, 240);
      window.remove();
      delete app;
      viewers.forget("xfreerdp");
    }
    viewers.mode("auth");
    Gtk::Window window;
    int closed = 0;
    auto* app = Gtk::make_managed<DeepLinkApp>(makeLink(rdpPayload()), [&] { ++closed; });
    // As the client view holds the launcher: with a modal layer for dialogs.
    Gtk::Overlay overlay;
    overlay.add(*app);
    auto layer = toolkit::ModalHost::install(overlay);
    window.add(overlay);
    window.set_default_size(420, 240);
    window.move(0, 0);
    window.show_all();
    std::shared_ptr<toolkit::ModalHost> modal;
    ASSERT_TRUE(toolkit::runLoopUntil(
        [&] {
          modal = toolkit::ModalHost::of(*app);
          return modal && modal->topDialog();
        },
        20000));
    toolkit::runLoopUntil([] { return false; }, 300);
    testsupport::screenshot(std::getenv("DISPLAY"), shot(std::string("retry-dialog-") + language), 480, 420);
    // The dialog's wrapped texts must not ask for their one-character height.
    EXPECT_LE(modal->topDialog()->get_allocated_height(), window.get_height());
    auto entries = entriesUnder(*modal->topDialog());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->get_text(), "bob");  // the user the refusal named
    entries[1]->set_text("right pw");
    viewers.forget("xfreerdp");
    viewers.mode("run");
    entries[1]->activate();  // Enter in the password field reconnects
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return closed == 1; }, 20000)) << app->state().errorText();
    EXPECT_EQ(app->state().page(), DeepLinkAppState::Page::connected);
    toolkit::runLoopUntil([] { return false; }, 300);
    testsupport::screenshot(std::getenv("DISPLAY"), shot(std::string("connected-") + language), 480, 420);
    EXPECT_EQ(viewers.recorded("xfreerdp", "stdin"), "right pw\n");
    overlay.remove();
    window.remove();
    delete app;
    viewers.forget("xfreerdp");
  }
  orvik_sdk::configSetString("language", "en");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 1920, 1080);
  testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
  return RUN_ALL_TESTS();
}
