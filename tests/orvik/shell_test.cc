// The shell under a private X server: locale choice, the router's redirect
// by sign-in state, the error page and the handling of later links.
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <orvik_sdk/api/config.h>
#include <toolkit/scale.h>

#include "core_test_support.h"
#include "orvik/my_app.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "xvfb.h"

using namespace orvik;

namespace {

// Collects label texts depth first, in child order, starting with the widget itself if it is a
// label. Containers are searched to any depth, so a test need not know how a page is nested.
std::vector<std::string> labelsUnder(Gtk::Widget& w) {
  std::vector<std::string> out;
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) out.push_back(l->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) {
      auto more = labelsUnder(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  return out;
}

// A signed-out application in a shown window. The application is a managed widget, so it is
// destroyed together with the window when this object goes.
struct Shown {
  Gtk::Window window;
  std::shared_ptr<AuthProvider> auth = std::make_shared<AuthProvider>();
  MyApp* app;
  toolkit::Broadcast<std::string> links;
  Shown() {
    app = Gtk::make_managed<MyApp>(auth, &links);
    window.add(*app);
    window.set_default_size(1280, 720);
    window.show_all();
    toolkit::runLoopUntil([&] { return app->router() != nullptr; }, 5000);
  }
  std::string location() { return app->router() ? app->router()->location() : "<none>"; }
};

TEST(Shell, LocaleResolution) {
  struct Case {
    const char* device;  // language_COUNTRY or with script
    const char* stored;
  };
  auto locale = [](const char* l, const char* c, const char* s) { return orvik_i18n::Locale{l, c, s}; };
  struct Row {
    std::optional<orvik_i18n::Locale> device;
    const char* expectStored;
  };
  // Hong Kong, Macau (also in lower case) and the script Hant lead to zh_TW, while zh with SG
  // stays plain zh. Other countries are dropped, as in fr_CA to fr. A language without a
  // catalogue, here nl, and a missing device locale both end at zh.
  const Row rows[] = {
      {locale("zh", "HK", ""), "zh_TW"}, {locale("zh", "", "Hant"), "zh_TW"}, {locale("zh", "SG", ""), "zh"},
      {locale("fr", "CA", ""), "fr"},    {locale("nl", "NL", ""), "zh"},      {locale("en", "US", ""), "en"},
      {std::nullopt, "zh"},              {locale("zh", "mo", ""), "zh_TW"},
  };
  for (const auto& r : rows) {
    // Emptied for each row, since a stored language wins over the device's and the previous row
    // has just stored one.
    orvik_sdk::configSetString("language", "");
    MyApp::resolveLocale(r.device);
    // Gives the main loop a turn before the stored value is read, so that a save left to the loop
    // is seen too.
    coretest::await([]() -> toolkit::Task<> { co_await toolkit::delay(1); }());
    EXPECT_EQ(orvik_sdk::configGetString("language"), r.expectStored)
        << (r.device ? r.device->toString() : std::string("none"));
  }
  // The device says fr_FR, yet the stored zh_TW decides and is split into language zh and country
  // TW.
  orvik_sdk::configSetString("language", "zh_TW");
  auto l = MyApp::resolveLocale(locale("fr", "FR", ""));
  EXPECT_EQ(l.languageCode, "zh");
  EXPECT_EQ(l.countryCode, "TW");
  EXPECT_EQ(orvik_sdk::configGetString("language"), "zh_TW") << "a stored language is not stored again";
  orvik_sdk::configSetString("language", "");
}

// Walks one application through uninitialised, signed out, signed in, signed out and signed in
// again. The order matters, as each check starts from the location that the step before left
// behind.
TEST(Shell, RedirectFollowsTheSignInState) {
  orvik_sdk::configSetString("language", "en");
  Shown s;
  EXPECT_EQ(s.location(), "/");
  s.app->router()->go("/vm_list");
  EXPECT_EQ(s.location(), "/vm_list") << "no redirect before the sign-in state is initialised";
  coretest::await(s.auth->init());
  EXPECT_EQ(s.location(), "/") << "signed out: sent to the login route";
  ApiService::instance().setAccessToken("t");
  s.auth->setLoggedInWithToken("t", "test");
  // Nobody called go() here: the change of the sign-in state alone makes the router judge its
  // location again.
  EXPECT_EQ(s.location(), "/vm_list");
  s.app->router()->go("/");
  EXPECT_EQ(s.location(), "/vm_list") << "signed in: the login route sends on to the list";
  s.app->router()->go("/?from=link");
  EXPECT_EQ(s.location(), "/vm_list") << "the redirect judges the matched path, not the query";
  coretest::await(s.auth->logout());
  EXPECT_EQ(s.location(), "/");
  s.app->router()->go("/nowhere");
  EXPECT_EQ(s.location(), "/") << "signed out, every other location leads to the login route";
  ApiService::instance().setAccessToken("t");
  s.auth->setLoggedInWithToken("t", "test");
  s.app->router()->go("/nowhere");
  // Once signed in, an unknown location is not redirected but shows the error page. Its two texts
  // are expected in Chinese although the stored language is English.
  auto texts = labelsUnder(*s.app->router());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "加载失败"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "页面不存在"), texts.end());
}

TEST(Shell, TheCatalogFollowsTheStoredLanguage) {
  orvik_sdk::configSetString("language", "de");
  Shown s;
  auto l10n = orvik_i18n::AppLocalizations::of(*s.app->router());
  ASSERT_TRUE(l10n);
  // The German title is kept for comparison, so the test needs no catalogue text of its own and
  // only asks that the title differs after the switch to English.
  auto german = l10n->appTitle();
  coretest::await(ConfigService::instance().setLocale("en"));
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        if (!s.app->router()) return false;  // the new router comes once the rebuilt view is sized
        auto now = orvik_i18n::AppLocalizations::of(*s.app->router());
        return now && now->appTitle() != german;
      },
      3000))
      << "a language change rebuilds the application";
}

TEST(Shell, LaterLinksAreDeduplicatedForTwoSeconds) {
  Shown s;
  std::vector<std::string> handled;
  auto t0 = std::chrono::steady_clock::now();
  // The application reads this variable as its clock, so the test moves time by assignment and
  // never sleeps.
  std::chrono::steady_clock::time_point now = t0;
  s.app->setClockForTesting([&] { return now; });
  s.app->setLinkHandlerForTesting([&](Gtk::Widget&, const std::string& link) { handled.push_back(link); });
  using std::chrono::milliseconds;
  s.links.emit("orvik://a");
  now = t0 + milliseconds(1500);
  s.links.emit("orvik://a");
  now = t0 + milliseconds(1600);
  s.links.emit("orvik://b");  // a different link within the window
  // The "a" at 1.5 s was dropped as a repeat of the one at 0 s. Now that one is 2.5 s old and "b"
  // has been handled since, so "a" goes through and three links are expected.
  now = t0 + milliseconds(2500);
  s.links.emit("orvik://a");
  EXPECT_EQ(handled, (std::vector<std::string>{"orvik://a", "orvik://b", "orvik://a"}));
  handled.clear();
  // Far enough from the earlier links that none of them can affect the boundary check.
  now = t0 + std::chrono::seconds(10);
  s.links.emit("orvik://c");
  now += std::chrono::seconds(2);
  s.links.emit("orvik://c");
  EXPECT_EQ(handled.size(), 2u) << "exactly 2.0 s later it is handled again";
}

// The scaled view goes with the application: its Scale stops being the
// current one and its pending size update cannot build into a dead view.
TEST(Shell, ClosingTheApplicationReleasesItsScaledView) {
  {
    Shown s;
    ASSERT_TRUE(s.app->router());
    EXPECT_TRUE(toolkit::Scale::current()->hasScreenSize());
  }
  // Leaving the inner block destroyed the window and the application in it, so this asks what is
  // current afterwards.
  EXPECT_FALSE(toolkit::Scale::current()->hasScreenSize());
}

TEST(Shell, ALinkBeforeTheNavigatorIsShownIsRetriedOnce) {
  auto auth = std::make_shared<AuthProvider>();
  toolkit::Broadcast<std::string> links;
  std::vector<std::string> handled;
  // Created with plain new rather than as a managed widget, because it has to exist and receive a
  // link before any window holds it. The test therefore owns it.
  auto* app = new MyApp(auth, &links);  // in no window: no navigator context
  app->setLinkHandlerForTesting([&](Gtk::Widget&, const std::string& link) { handled.push_back(link); });
  // The only emission in this test: whatever arrives in the handler later must come from the
  // application's own retry.
  links.emit("orvik://early");
  Gtk::Window window;
  window.add(*app);
  window.show_all();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return !handled.empty(); }, 3000));
  window.remove();
  // Deleted while the link source, the provider and the list used by the handler are still alive,
  // since they were declared before it.
  delete app;
}

}  // namespace

// GoogleTest takes its own flags out of the arguments first. The private display must be up before
// a test creates a widget, and it is held in a local so that it lasts until the run is over.
// GoogleTest owns the environment object and deletes it.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 1920, 1080);
  testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
  return RUN_ALL_TESTS();
}
