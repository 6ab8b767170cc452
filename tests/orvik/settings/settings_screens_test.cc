// The settings screens in the real shell on a private X server, driven by
// real pointer and key input: opened from the sign-in screen, saved to the
// SDK's file, the language changed at once, the licences listed, the direct
// connection entered, and pictures of every card and dialog in Chinese and
// English at the design size and on a small screen (build/screenshots/settings).

#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>
#include <orvik_sdk/api/config.h>
#include <toolkit/router.h>

#include <filesystem>
#include <fstream>

#include "login_support.h"
#include "orvik/my_app.h"
#include "orvik/pages/settings/advanced_settings_page.h"
#include "orvik/pages/settings/direct_connect_page.h"
#include "orvik/pages/settings/open_source_licenses_page.h"
#include "orvik/pages/settings/settings_page.h"
#include "xvfb.h"
#include "settings_support.h"

#include <X11/keysym.h>

using namespace logintest;
using settingstest::onDisk;

namespace {

// Walks depth first and puts a widget before its children, so results come in tree order and the
// root itself can match. Callers rely on that order when they index the result, as with the last
// licence card. A widget that is no container ends the walk on its branch; no match gives an empty
// vector, so check the size before indexing.
std::vector<Gtk::Widget*> allNamed(Gtk::Widget& root, const std::string& name) {
  std::vector<Gtk::Widget*> out;
  if (root.get_name() == name) out.push_back(&root);
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children()) {
      auto more = allNamed(*child, name);
      out.insert(out.end(), more.begin(), more.end());
    }
  return out;
}

// Lets the window settle before the capture, so a picture taken straight after a click shows the
// result of that click. The captured area is the window's current allocation, not the size the
// test asked for. A failed capture marks the test as failed but does not stop it, so the later
// pictures are still attempted.
std::string shot(App& app, const std::string& name) {
  settle(200);
  std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots/settings";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".png";
  (void)app;
  if (!testsupport::screenshot(display(), path, app.window.get_allocated_width(), app.window.get_allocated_height()))
    ADD_FAILURE() << "screenshot failed: " << path;
  return path;
}

// Compares edges after moving the widget's origin into the coordinates of the outer one. Touching
// is allowed: in a window 1024 wide, a widget at x 300 may be 724 wide (ends at 1024), while 725
// fails. Both widgets must be realized under the same toplevel, or GTK cannot translate between
// them.
void expectInside(Gtk::Widget& w, Gtk::Widget& outer, const std::string& what) {
  int x = 0, y = 0;
  w.translate_coordinates(outer, 0, 0, x, y);
  EXPECT_GE(x, 0) << what;
  EXPECT_GE(y, 0) << what;
  EXPECT_LE(x + w.get_allocated_width(), outer.get_allocated_width()) << what;
  EXPECT_LE(y + w.get_allocated_height(), outer.get_allocated_height()) << what;
}

// Null while the app has no router yet, so callers can poll it during start-up.
Gtk::Widget* top(App& app) { return app.app->router() ? app.app->router()->top() : nullptr; }

// Waits until the router's top page is a mapped T, then lets it settle before input is sent. A
// timeout throws instead of returning, because there would be no page to refer to; googletest
// reports the exception as a failure of that test. The reference is good only while that page
// stays in place; a language change replaces the page.
template <class T>
T& waitForTop(App& app) {
  // The cast gives null both for no page and for a page of another type, so get_mapped runs only
  // on a real T.
  if (!waitFor([&] { return dynamic_cast<T*>(top(app)) && top(app)->get_mapped(); }, 15000))
    throw std::runtime_error("the page did not come up");
  settle(120);
  return *dynamic_cast<T*>(top(app));
}

// The SDK's configuration lives in this process and outlasts a single test, so the values the
// cards change are put back here. Call it before building the App, so that the pages start from
// these values.
void resetSettings() {
  resetAll(true);
  orvik_sdk::configSetManyJson(R"({"ignore_ssl": false, "fps": "auto", "debug": false, "fullscreen": false})");
  orvik_sdk::configSave();
}

// Starts from the sign-in page, so it fits a fresh App or one that has returned there. It does not
// come back until the settings page is mapped and can take clicks.
orvik::SettingsPage& openSettings(App& app) {
  app.waitForLoginPage();
  click(app.named<Gtk::Button>("login-settings"));
  return waitForTop<orvik::SettingsPage>(app);
}

// Saves through the card, then reads the file itself, so the check does not depend on what the SDK
// holds in memory.
TEST(SettingsCard, OpensFromTheSignInScreenSavesToDiskAndClosesWithEscape) {
  resetSettings();
  App app(1920, 1080, "en");
  openSettings(app);
  auto& address = app.named<Gtk::Entry>("settings-address");
  EXPECT_EQ(address.get_text(), coretest::CoreEnvironment::server().base) << "the stored address, before any drawing";
  EXPECT_TRUE(address.has_focus()) << "the address field takes the keyboard first";
  typeInto(app.window, address, "https://mgmt.example.org:8443");
  click(app.named<Gtk::Switch>("settings-ignore-ssl"));
  click(app.named<Gtk::Button>("settings-save"));
  auto& dialog = app.waitForDialog();
  EXPECT_NE(textOf(dialog).find("Saved successfully"), std::string::npos) << textOf(dialog);
  EXPECT_EQ(onDisk()["server"], "https://mgmt.example.org:8443");
  EXPECT_EQ(onDisk()["ignore_ssl"], true);
  // Return answers the dialog, and the wait must finish before Escape is sent: the same key also
  // closes a dialog, so an early Escape would not prove that it leaves the card.
  pressKey(app.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  pressKey(app.window, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return app.loginPage() != nullptr; }));
  // The saved address is a made-up host, so the SDK is pointed back at the test server for the
  // tests that follow.
  coretest::CoreEnvironment::pointAtDevServer();
  orvik_sdk::configSetBool("ignore_ssl", false);
}

// Covers three paths in one visit: an empty address is refused with a warning, a good one is
// tested against the server, and an edit that was never saved does not reach the file.
TEST(SettingsCard, CloseDropsUnsavedEditsAndTheWarningComesForAnEmptyTest) {
  resetSettings();
  App app(1920, 1080, "en");
  openSettings(app);
  auto& address = app.named<Gtk::Entry>("settings-address");
  typeInto(app.window, address, "");
  click(app.named<Gtk::Button>("settings-test"));
  auto& warning = app.waitForDialog();
  EXPECT_NE(textOf(warning).find("Please input server address"), std::string::npos);
  pressKey(app.window, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  // A test of the devserver: busy until its message is closed.
  typeInto(app.window, address, coretest::CoreEnvironment::server().base);
  click(app.named<Gtk::Button>("settings-test"));
  auto& result = app.waitForDialog();
  EXPECT_NE(textOf(result).find("Connection test successful"), std::string::npos) << textOf(result);
  // The busy mark is still up while the result dialog is open; the wait below needs both gone
  // together.
  EXPECT_TRUE(onScreen(app.named<Gtk::Widget>("settings-test-busy")));
  pressKey(app.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0 && !onScreen(app.named<Gtk::Widget>("settings-test-busy")); }));
  typeInto(app.window, address, "https://edited.example.org");
  click(app.named<Gtk::Button>("settings-close"));
  ASSERT_TRUE(waitFor([&] { return app.loginPage() != nullptr; }));
  // The file still holds the server's address because this test never pressed Save; testing a
  // connection and closing the card write no edited address.
  EXPECT_EQ(onDisk()["server"], coretest::CoreEnvironment::server().base);
}

// Return presses Save and Advanced, Space presses Licences, so both activation keys are exercised.
TEST(SettingsCard, TheKeyboardAloneReachesAndPressesEveryButton) {
  resetSettings();
  App app(1920, 1080, "en");
  openSettings(app);
  auto& save = app.named<Gtk::Button>("settings-save");
  // The limit of eight keeps a broken focus chain from looping forever: the loop ends early once
  // Save has the focus, and the assertion after it tells the two endings apart.
  for (int i = 0; i < 8 && !save.has_focus(); ++i) pressKey(app.window, XK_Tab);
  ASSERT_TRUE(save.has_focus()) << "Tab reaches Save";
  pressKey(app.window, XK_Return);
  auto& dialog = app.waitForDialog();
  EXPECT_NE(textOf(dialog).find("Saved successfully"), std::string::npos);
  pressKey(app.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  auto& licences = app.named<Gtk::Button>("settings-licenses");
  for (int i = 0; i < 8 && !licences.has_focus(); ++i) pressKey(app.window, XK_Tab);
  ASSERT_TRUE(licences.has_focus());
  pressKey(app.window, XK_space);
  app.waitForDialog();
  pressKey(app.window, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  auto& advanced = app.named<Gtk::Button>("settings-advanced");
  // The last argument holds Shift, so the focus walks backwards from Licences to Advanced.
  for (int i = 0; i < 8 && !advanced.has_focus(); ++i) pressKey(app.window, XK_Tab, true);
  ASSERT_TRUE(advanced.has_focus()) << "Shift+Tab goes back";
  pressKey(app.window, XK_Return);
  waitForTop<orvik::AdvancedSettingsPage>(app);
  auto& first = app.named<Gtk::Widget>("advanced-connecttype");
  // A combo box hands the keyboard focus to a widget inside it, so the focus counts as being on
  // the control when it is the control itself or a descendant of it.
  auto onFirst = [&] {
    auto* f = app.window.get_focus();
    return f && (f == &first || f->is_ancestor(first));
  };
  // The result is not checked here: the expectation below asks again and names the widget that
  // really had the focus.
  waitFor(onFirst, 2000);
  auto* focused = app.window.get_focus();
  EXPECT_TRUE(onFirst()) << "the card opens on its first control, not " << (focused ? std::string(focused->get_name()) + " " + G_OBJECT_TYPE_NAME(focused->gobj()) : std::string("nothing"));
  pressKey(app.window, XK_Escape);
  waitForTop<orvik::SettingsPage>(app);
}

// The language: stored at once, the window retitled, and the card that is
// open drawn again in the new catalog without losing what was typed.
TEST(SettingsCard, ALanguageChoiceRedrawsTheOpenCardAndRetitlesTheWindow) {
  resetSettings();
  App app(1920, 1080, "zh");
  auto& page = openSettings(app);
  // The state object is kept apart from the page, which is replaced on a language change. The same
  // address under a new page is the proof that the typed text was carried over and not read back
  // from the file.
  auto state = &page.state();
  typeInto(app.window, app.named<Gtk::Entry>("settings-address"), "https://typed.example.org");
  shot(app, "language_zh");
  // The value is the id in the combo box, the code is what the file stores for it, as "en-us"
  // becomes "en". A null heading means the card's title is not compared for that language. The
  // steps start from a Chinese window, so each one is a real change.
  struct Step {
    const char* value;
    const char* code;
    const char* title;
    const char* heading;
  } steps[] = {
      {"en-us", "en", "ORVIK Cloud Desktop", "Server Settings"},
      {"ja", "ja", "ORVIKクラウドデスクトップ", nullptr},
      {"ar", "ar", "ORVIK سطح المكتب السحابي", nullptr},
      {"zh-cn", "zh", "ORVIK云桌面", nullptr},
  };
  for (const auto& s : steps) {
    // Looked up again on each round, because the rebuild after the previous choice made new
    // widgets and an old pointer would be stale.
    auto* combo = dynamic_cast<Gtk::ComboBoxText*>(app.find("settings-language"));
    ASSERT_TRUE(combo);
    combo->set_active_id(s.value);
    // The first page serves here as an address to compare with and is not read through. The wait
    // needs a different, mapped page that still refers to the same state.
    ASSERT_TRUE(waitFor([&] {
      auto* p = dynamic_cast<orvik::SettingsPage*>(top(app));
      return p && p != &page && p->get_mapped() && &p->state() == state;
    })) << "the shell rebuilt in " << s.code << " with the card still open";
    auto& now = waitForTop<orvik::SettingsPage>(app);
    EXPECT_EQ(onDisk()["language"], s.code);
    EXPECT_EQ(app.window.get_title(), s.title);
    EXPECT_EQ(app.named<Gtk::Entry>("settings-address").get_text(), "https://typed.example.org");
    if (s.heading) {
      EXPECT_EQ(app.named<Gtk::Label>("settings-title").get_text(), s.heading);
    }
    // Compares two truths, so it fails both when Arabic is not laid out right to left and when one
    // of the other languages is.
    EXPECT_EQ(now.get_direction() == Gtk::TEXT_DIR_RTL, std::string(s.code) == "ar") << s.code;
    shot(app, std::string("language_") + s.code);
    (void)page;
  }
}

// Follows the frame rate through the card: "auto" at the start, "120" saved, "60" chosen but not
// saved, and "120" again after Reset.
TEST(AdvancedCard, SavesResetsAndLeavesWithTheKeyboard) {
  resetSettings();
  App app(1920, 1080, "en");
  openSettings(app);
  click(app.named<Gtk::Button>("settings-advanced"));
  waitForTop<orvik::AdvancedSettingsPage>(app);
  auto& fps = app.named<Gtk::ComboBoxText>("advanced-fps");
  EXPECT_EQ(fps.get_active_id(), "auto");
  fps.set_active_id("120");
  click(app.named<Gtk::Switch>("advanced-moonlight-444"));
  // The relay switch is hidden until external mode is on, so this must be checked before the click
  // that follows.
  EXPECT_FALSE(onScreen(app.named<Gtk::Widget>("advanced-orvik-use-relay")));
  click(app.named<Gtk::Switch>("advanced-orvik-external-mode"));
  settle(80);
  EXPECT_TRUE(onScreen(app.named<Gtk::Widget>("advanced-orvik-use-relay"))) << "external mode shows the relay switch";
  click(app.named<Gtk::Button>("advanced-save"));
  auto& dialog = app.waitForDialog();
  EXPECT_NE(textOf(dialog).find("Settings saved successfully"), std::string::npos) << textOf(dialog);
  pressKey(app.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  EXPECT_EQ(onDisk()["fps"], "120");
  EXPECT_EQ(onDisk()["moonlight_444"], true);
  EXPECT_EQ(onDisk()["orvik_external_mode"], true);

  fps.set_active_id("60");
  click(app.named<Gtk::Button>("advanced-reset"));
  auto& info = app.waitForDialog();
  EXPECT_NE(textOf(info).find("Settings reset"), std::string::npos);
  // Reset goes back to the stored 120, neither the unsaved 60 nor the "auto" the test began with.
  EXPECT_EQ(fps.get_active_id(), "120");
  pressKey(app.window, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  // The first Escape closed the message; this one leaves the advanced card for the settings card
  // beneath it.
  pressKey(app.window, XK_Escape);
  waitForTop<orvik::SettingsPage>(app);
  // A Save on the settings card keeps what the advanced card stored.
  click(app.named<Gtk::Button>("settings-save"));
  app.waitForDialog();
  pressKey(app.window, XK_Return);
  EXPECT_EQ(onDisk()["fps"], "120");
}

TEST(LicencesDialog, ListsSeventeenEntriesAndClosesWithItsCross) {
  resetSettings();
  App app(1920, 1080, "en");
  openSettings(app);
  click(app.named<Gtk::Button>("settings-licenses"));
  auto& dialog = app.waitForDialog();
  auto cards = allNamed(dialog, "licenses-card");
  // Must stop the test on a mismatch, since the next line reads index 16, the last of the
  // seventeen.
  ASSERT_EQ(cards.size(), 17u);
  EXPECT_EQ(textOf(*allNamed(*cards[16], "licenses-name")[0]), "WebRTC");
  EXPECT_NE(textOf(dialog).find("About Open Source"), std::string::npos);
  EXPECT_EQ(dialog.get_allocated_width(), 600);
  EXPECT_EQ(dialog.get_allocated_height(), 600);
  // A link opens nothing.
  click(*allNamed(*cards[0], "licenses-link")[0]);
  // The licences dialog is still the single one open, so the click neither closed it nor put
  // another on top.
  EXPECT_EQ(app.dialogs(), 1u);
  click(app.named<Gtk::Button>("licenses-close"));
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  // In Chinese the texts are Chinese and the names stay.
  auto zh = orvik::OpenSourceLicensesPage::_buildLicensesList(true);
  auto en = orvik::OpenSourceLicensesPage::_buildLicensesList(false);
  ASSERT_EQ(zh.size(), en.size());
  for (size_t i = 0; i < zh.size(); ++i) {
    EXPECT_EQ(zh[i].name, en[i].name);
    EXPECT_EQ(zh[i].license, en[i].license);
    EXPECT_NE(zh[i].description, en[i].description);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(zh[i].url.rfind("https://", 0), 0u) << zh[i].url;
  }
}

TEST(DirectConnectScreen, OpensFromTheThinRowWarnsInOrderAndCancelLeaves) {
  resetSettings();
  // Set before the App is built, so that the sign-in screen comes up with the thin row's toggle.
  orvik_sdk::configSetBool("thin_mode", true);
  App app(1920, 1080, "en");
  app.waitForLoginPage();
  click(app.named<Gtk::Button>("login-thin-toggle"));
  settle(80);
  click(app.named<Gtk::Button>("login-direct"));
  waitForTop<orvik::DirectConnectPage>(app);
  auto& address = app.named<Gtk::Entry>("direct-address");
  EXPECT_TRUE(address.has_focus());
  typeInto(app.window, address, "host_1");
  pressKey(app.window, XK_Return);
  auto& warning = app.waitForDialog();
  EXPECT_NE(textOf(warning).find("Invalid server address format"), std::string::npos) << textOf(warning);
  pressKey(app.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  typeInto(app.window, address, "10.0.0.5");
  pressKey(app.window, XK_Return);
  EXPECT_NE(textOf(app.waitForDialog()).find("Please input username"), std::string::npos);
  pressKey(app.window, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  auto& password = app.named<Gtk::Entry>("direct-password");
  EXPECT_FALSE(password.get_visibility());
  // A slow attempt (the SDK waits to see the session process settle):
  // Cancel makes the screen idle at once, and the late answer shows nothing.
  settingstest::FakeClient client;
  // With the address already valid, these two fields complete the form, and the next Return starts
  // an attempt instead of a warning.
  typeInto(app.window, app.named<Gtk::Entry>("direct-username"), "eve");
  typeInto(app.window, password, "pw");
  pressKey(app.window, XK_Return);
  // The reference stays valid through the checks below because the page remains open until
  // direct-cancel is clicked.
  auto& state = dynamic_cast<orvik::DirectConnectPage*>(top(app))->state();
  ASSERT_TRUE(state.isConnecting());
  EXPECT_FALSE(app.named<Gtk::Button>("direct-connect").get_sensitive());
  EXPECT_TRUE(onScreen(app.named<Gtk::Widget>("direct-busy")));
  // During an attempt Escape cancels the attempt and leaves the page open; the button clicked
  // further down is what closes it.
  pressKey(app.window, XK_Escape);
  EXPECT_FALSE(state.isConnecting());
  EXPECT_TRUE(app.named<Gtk::Button>("direct-connect").get_sensitive());
  EXPECT_TRUE(waitFor([&] { return client.started(); }, 10000)) << "the SDK still starts what it had begun";
  // Waiting for the dropped answer makes the check for no dialogs mean something: without it the
  // count could be zero merely because the answer had not arrived yet.
  ASSERT_TRUE(waitFor([&] { return state.droppedAnswers() == 1; }, 20000)) << "the SDK's answer came and was dropped";
  settle(100);
  EXPECT_EQ(app.dialogs(), 0u);
  click(app.named<Gtk::Button>("direct-cancel"));
  ASSERT_TRUE(waitFor([&] { return app.loginPage() != nullptr; }));
  // Opened again: empty fields.
  click(app.named<Gtk::Button>("login-direct"));
  waitForTop<orvik::DirectConnectPage>(app);
  EXPECT_EQ(app.named<Gtk::Entry>("direct-address").get_text(), "");
  // The flag is stored in the shared configuration, so it is cleared to give later tests the
  // normal sign-in screen.
  orvik_sdk::configSetBool("thin_mode", false);
}

// ---- after a restart -------------------------------------------------------------

// What the cards saved is in force when the program starts again: the whole
// program, started on the file the cards wrote, opens full screen with the
// title of the stored language.
TEST(SettingsRestart, TheSavedSettingsAreInForceAtTheNextStart) {
  resetSettings();
  {
    App app(1920, 1080, "en");
    openSettings(app);
    auto* combo = dynamic_cast<Gtk::ComboBoxText*>(app.find("settings-language"));
    ASSERT_TRUE(combo);
    combo->set_active_id("ja");
    // The language change rebuilds the shell, so the new title is awaited before the page is
    // looked up and clicked; otherwise the clicks could land on widgets about to be replaced.
    waitFor([&] { return app.window.get_title() == "ORVIKクラウドデスクトップ"; });
    waitForTop<orvik::SettingsPage>(app);
    click(app.named<Gtk::Button>("settings-advanced"));
    waitForTop<orvik::AdvancedSettingsPage>(app);
    app.named<Gtk::ComboBoxText>("advanced-connecttype").set_active_id("spice");
    // Stored by Save only; the switch itself acts on the window at once.
    app.named<Gtk::Switch>("advanced-fullscreen").set_active(true);
    click(app.named<Gtk::Button>("advanced-save"));
    app.waitForDialog();
    app.host()->dismissAll();
  }
  // These stop the test at once if the cards did not write the file, since starting the program on
  // a wrong copy would fail later and less clearly.
  ASSERT_EQ(onDisk()["fullscreen"], true);
  ASSERT_EQ(onDisk()["connecttype"], "spice");
  ASSERT_EQ(onDisk()["language"], "ja");

  namespace fs = std::filesystem;
  // The program gets its own home directory with a copy of the file, so nothing it writes reaches
  // the file this process uses.
  fs::path home = devtest::makeTempDir();
  fs::create_directories(home / "config" / "orvik");
  fs::copy_file(settingstest::configFile(), home / "config" / "orvik" / "config.json");
  testsupport::Xvfb x(1280, 800);
  std::string log = (home / "out.log").string();
  // HOME and the XDG variables point into the temporary directory, and the accessibility bridge
  // and session bus are switched off, so the desktop the tests run on does not influence the
  // program. Its output goes to the log, which is printed if the window does not appear.
  pid_t pid = testsupport::spawn({std::string(ORVIK_APP_DIR) + "/desktop_runner"},
                                 {"DISPLAY=" + x.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                  "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                                 log);
  // Full screen is recognised by size: the window must cover the private server's whole 1280 by
  // 800 screen and carry the Japanese title, both within the time limit.
  auto window = testsupport::waitForWindowWhere(x.display(), pid, 20000, [](const testsupport::X11Window& w) {
    return w.title == "ORVIKクラウドデスクトップ" && w.width == 1280 && w.height == 800;
  });
  EXPECT_TRUE(window) << "a full-screen window titled in Japanese\n" << testsupport::readFile(log);
  testsupport::terminate(pid);
  fs::remove_all(home);
  // The SDK in this process still holds the values saved above, so they are put back in memory and
  // on disk for the next tests.
  orvik_sdk::configSetManyJson(R"({"fullscreen": false, "connecttype": "freerdp3", "language": "en"})");
  orvik_sdk::configSave();
}

// A configuration file that is no JSON object: the program still starts, on
// the defaults (the Chinese title), and the file is kept aside, not lost.
TEST(SettingsRestart, ACorruptConfigurationFileIsKeptAsideAndTheProgramStarts) {
  namespace fs = std::filesystem;
  fs::path home = devtest::makeTempDir();
  fs::create_directories(home / "config" / "orvik");
  const std::string garbage = "{\"server\": \"https://x\", \"language\": ";  // cut short
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before the program starts.
  std::ofstream(home / "config" / "orvik" / "config.json") << garbage;
  testsupport::Xvfb x(1024, 768);
  std::string log = (home / "out.log").string();
  pid_t pid = testsupport::spawn({std::string(ORVIK_APP_DIR) + "/desktop_runner"},
                                 {"DISPLAY=" + x.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                  "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                                 log);
  // The runner's own title first, then the client's for the default language.
  auto window = testsupport::waitForWindowWhere(x.display(), pid, 20000,
                                                [](const testsupport::X11Window& w) { return w.title == "ORVIK云桌面"; });
  ASSERT_TRUE(window) << testsupport::readFile(log);
  // Becomes true when a file with the set-aside prefix holds exactly the bytes written above; an
  // empty or altered copy does not count.
  bool keptAside = false;
  for (auto& e : fs::directory_iterator(home / "config" / "orvik"))
    if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0)
      keptAside = testsupport::readFile(e.path().string()) == garbage;
  EXPECT_TRUE(keptAside) << "the unreadable file is kept as it was";
  testsupport::terminate(pid);
  fs::remove_all(home);
}

// ---- pictures --------------------------------------------------------------------

struct Shot {
  const char* language;
  int width, height;
  // Gives for example "zh_1920x1080". It ends the picture's file name and also names the test
  // case, where googletest accepts only letters, digits and underscores.
  std::string suffix() const {
    return std::string(language) + "_" + std::to_string(width) + "x" + std::to_string(height);
  }
};

// Needs no set-up of its own; it exists to carry the language and size into the test.
class Pictures : public testing::TestWithParam<Shot> {};

TEST_P(Pictures, EveryCardAndDialog) {
  const Shot& s = GetParam();
  resetSettings();
  App app(s.width, s.height, s.language);
  openSettings(app);
  expectInside(app.named<Gtk::Widget>("settings-card"), app.window, "the settings card");
  shot(app, "settings_" + s.suffix());
  click(app.named<Gtk::Button>("settings-privacy"));
  app.waitForDialog();
  shot(app, "privacy_" + s.suffix());
  // Each dialog is dismissed after its picture, so that the next click reaches the card and the
  // next picture shows one dialog.
  app.host()->dismissAll();
  click(app.named<Gtk::Button>("settings-licenses"));
  auto& licences = app.waitForDialog();
  expectInside(licences, app.window, "the licences dialog");
  shot(app, "licenses_" + s.suffix());
  app.host()->dismissAll();
  click(app.named<Gtk::Button>("settings-save"));
  app.waitForDialog();
  shot(app, "settings_saved_" + s.suffix());
  app.host()->dismissAll();
  click(app.named<Gtk::Button>("settings-advanced"));
  waitForTop<orvik::AdvancedSettingsPage>(app);
  auto& card = app.named<Gtk::Widget>("advanced-card");
  expectInside(card, app.window, "the advanced card");
  // The button is measured against the window and not the card, so on the small screen it must be
  // reachable without falling off the edge.
  expectInside(app.named<Gtk::Widget>("advanced-save"), app.window, "its Save button");
  shot(app, "advanced_" + s.suffix());
  click(app.named<Gtk::Button>("advanced-reset"));
  app.waitForDialog();
  shot(app, "advanced_reset_" + s.suffix());
  app.host()->dismissAll();
  pressKey(app.window, XK_Escape);
  waitForTop<orvik::SettingsPage>(app);
  pressKey(app.window, XK_Escape);
  app.waitForLoginPage();

  // The thin row depends on this flag, so a second App is built after setting it. The first stays
  // alive until the test ends, which is why everything below goes through the second one.
  orvik_sdk::configSetBool("thin_mode", true);
  App thin(s.width, s.height, s.language);
  thin.waitForLoginPage();
  click(thin.named<Gtk::Button>("login-thin-toggle"));
  settle(80);
  click(thin.named<Gtk::Button>("login-direct"));
  waitForTop<orvik::DirectConnectPage>(thin);
  expectInside(thin.named<Gtk::Widget>("direct-card"), thin.window, "the direct connection card");
  shot(thin, "direct_" + s.suffix());
  // Two colons with no address around them do not pass the format check, which brings up the
  // dialog to be pictured.
  typeInto(thin.window, thin.named<Gtk::Entry>("direct-address"), "a:b:c");
  pressKey(thin.window, XK_Return);
  thin.waitForDialog();
  shot(thin, "direct_format_error_" + s.suffix());
  thin.host()->dismissAll();
  orvik_sdk::configSetBool("thin_mode", false);
}

// Two languages at two sizes make four runs. The name generator uses the suffix, so a failing run
// shows its language and size in its name.
INSTANTIATE_TEST_SUITE_P(Settings, Pictures,
                         testing::Values(Shot{"zh", 1920, 1080}, Shot{"en", 1920, 1080}, Shot{"zh", 1024, 768},
                                         Shot{"en", 1024, 768}),
                         [](const testing::TestParamInfo<Shot>& info) { return info.param.suffix(); });

}  // namespace
