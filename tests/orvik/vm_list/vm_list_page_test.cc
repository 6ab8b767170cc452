// The desktop list on screen: real widgets in a real window on a private X
// server, real pointer and key input, the real SDK against orvik-devserver,
// fake viewers on PATH.

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <toolkit/inherited.h>
#include <toolkit/theme.h>

#include <filesystem>

#include "orvik/components/auth_retry_dialog.h"
#include "orvik/components/loading_widget.h"
#include "orvik/pages/profile_page.h"
#include "orvik/pages/snapshot_page.h"
#include "orvik/pages/vm_list/pager_dots.h"
#include "orvik/pages/vm_list/vm_list_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/config_service.h"
#include "orvik/services/favorite_vm_service.h"
#include "screens_support.h"
#include "vm_list_support.h"

#include <X11/keysym.h>

using namespace screens;
using orvik::VmListPage;
using vmlisttest::FakeViewers;
using Json = nlohmann::json;

namespace {

// The client's window as the shell lays it out: the modal layer over a
// design-size view whose screen is the desktop list.
class ListWindow {
 public:
  // Returns only when the first list has loaded, so a test can look for cards at once. Failures
  // are thrown, because GoogleTest's fatal assertions cannot be used in a constructor.
  explicit ListWindow(int width = 1920, int height = 1080, const std::string& language = "en") {
    toolkit::theme::apply();
    // The text direction holds for the whole process and must be set before the widgets are made.
    // The destructor puts it back.
    if (language == "ar") Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_RTL);
    l10n = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{language, "", ""});
    overlay = Gtk::make_managed<Gtk::Overlay>();
    auto* app = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    // The translations are put on the box above the view, so they are in place before the page is
    // built inside it.
    toolkit::provideInherited(*app, l10n);
    auth = std::make_shared<orvik::AuthProvider>();
    // This builder does not run here but when the view is laid out. Until then the page pointer is
    // null, which is why showing the window waits for it.
    auto* view = Gtk::make_managed<toolkit::ScaledView>([this](toolkit::Scale&) -> Gtk::Widget* {
      page = Gtk::make_managed<VmListPage>(auth);
      page->show();
      return page;
    });
    app->pack_start(*view, true, true);
    overlay->add(*app);
    toolkit::ModalHost::install(*overlay);
    window.add(*overlay);
    if (!testsupport::showLaidOut(window, width, height, 5000, [&] { return page != nullptr; }))
      throw std::runtime_error("the window did not come up");
    if (!waitFor([&] { return !page->state().isLoading(); }, 15000)) throw std::runtime_error("no list");
    settle(150);
  }
  ~ListWindow() {
    // Dialogs are closed while the page and the window still exist, and the short pause lets the
    // main loop finish what the closing and hiding started.
    if (auto h = toolkit::ModalHost::of(*overlay)) h->dismissAll();
    window.hide();
    settle(20);
    Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
  }
  void resize(int width, int height) {
    window.resize(width, height);
    // The result is not looked at: a width that is not reached in five seconds shows up in the
    // checks that follow the resize.
    waitFor([&] { return page->get_allocated_width() == width; }, 5000);
    settle(200);
  }
  std::shared_ptr<toolkit::ModalHost> host() const { return toolkit::ModalHost::of(*page); }
  // Waits until exactly this many dialogs are open and the top one is mapped, then returns the top
  // one. A confirmation over a list is therefore asked for with 2. The count guards against
  // returning the lower dialog while the new one is still on its way.
  Gtk::Widget& waitForDialog(size_t count = 1) {
    if (!waitFor([&] { return host()->dialogCount() == count && host()->topDialog() &&
                              host()->topDialog()->get_mapped(); }))
      throw std::runtime_error("the dialog did not come up");
    settle(100);
    return *host()->topDialog();
  }
  // Goes through the desktops of the current page in their order and keeps those whose card really
  // exists and is on screen. Comparing the result thus checks the state and the widgets together.
  std::vector<std::string> cardsShown() {
    std::vector<std::string> out;
    for (const auto& vm : page->state()._currentPageVms())
      if (auto* card = find(*page, "vm-card-" + vm.vmid); card && onScreen(*card)) out.push_back(vm.vmid);
    return out;
  }
  // Waits for the menu before it looks up the entry, so tests also call it just to be sure that a
  // menu is open and drop the result.
  Gtk::MenuItem& menuEntry(const std::string& value) {
    if (!waitFor([&] { return page->openMenu() && page->openMenu()->get_mapped(); }))
      throw std::runtime_error("no menu");
    settle(100);
    return named<Gtk::MenuItem>(*page->openMenu(), "menu-" + value);
  }
  // Needs an open menu and does not wait for one. Entries come in menu order, and one without any
  // text would still count as an empty string.
  std::vector<std::string> menuLabels() {
    std::vector<std::string> out;
    // An entry's text, also when it stands beside an icon.
    std::function<std::string(Gtk::Widget&)> textOf = [&](Gtk::Widget& w) -> std::string {
      if (GTK_IS_LABEL(w.gobj())) return gtk_label_get_text(GTK_LABEL(w.gobj()));
      // The first text that is not empty wins, so an image beside the label is passed over.
      if (auto* c = dynamic_cast<Gtk::Container*>(&w))
        for (auto* child : c->get_children())
          if (auto t = textOf(*child); !t.empty()) return t;
      return "";
    };
    for (auto* child : page->openMenu()->get_children())
      if (auto* item = dynamic_cast<Gtk::MenuItem*>(child)) out.push_back(textOf(*item));
    return out;
  }
  // Takes the picture at the window's present size. A failed picture marks the test as failed but
  // does not end it, so the remaining ones are still taken.
  std::string shot(const std::string& name) {
    settle(200);
    std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name + ".png";
    int w = window.get_allocated_width(), h = window.get_allocated_height();
    if (!testsupport::screenshot(display(), path, w, h)) ADD_FAILURE() << "screenshot failed: " << path;
    return path;
  }
  orvik::PagerDots& pager() { return named<orvik::PagerDots>(*page, "vm-list-pager"); }
  // Dots are numbered from 1 like the pages. The centre comes in the pager's own coordinates,
  // which is what clickAt() takes together with the widget.
  void tapDot(int k) {
    int x, y;
    pager().dotCenter(k, x, y);
    clickAt(pager(), x, y);
  }
  bool overlayUp() { return named<orvik::LoadingWidget>(*page, "vm-list-loading").get_visible(); }

  Gtk::Window window;
  Gtk::Overlay* overlay = nullptr;
  VmListPage* page = nullptr;
  std::shared_ptr<orvik_i18n::AppLocalizations> l10n;
  std::shared_ptr<orvik::AuthProvider> auth;
};

class VmListScreen : public ::testing::Test {
 protected:
  // The server and the stored choices are brought to a known state first, so that a changed
  // password or a favourite from one test does not reach the next. Signing in comes last, so it is
  // done against the server after its reset.
  void SetUp() override {
    resetServer();
    coretest::await(orvik::ConfigService::instance().setAutoLogin(false));
    coretest::await(orvik::FavoriteVmService::instance().clearFavoriteVm());
    vmlisttest::signIn();
  }
  // As a member it is created before SetUp() runs and lasts for the whole test, so the fake
  // viewers are in place before a window can start one.
  FakeViewers viewers;
};

TEST_F(VmListScreen, FourCardsAPageAtFullHDTwoAt1024AndThePageKeptAcrossAResize) {
  ListWindow w(1920, 1080);
  EXPECT_EQ(w.page->state().pageSize(), 4);
  // Five desktops are listed: 101 to 104 and 107. With four to a page that makes two pages, the
  // second holding 107 alone.
  EXPECT_EQ(w.cardsShown(), (std::vector<std::string>{"101", "102", "103", "104"}));
  EXPECT_EQ(find(*w.page, "vm-card-105"), nullptr) << "templates are not listed";
  EXPECT_EQ(find(*w.page, "vm-card-106"), nullptr) << "unknown desktops are not listed";
  EXPECT_EQ(w.pager().pages(), 2);
  EXPECT_TRUE(onScreen(w.pager()));
  w.tapDot(2);
  ASSERT_TRUE(waitFor([&] { return w.cardsShown() == std::vector<std::string>{"107"}; }));
  // The last page keeps the grid's shape with empty slots.
  EXPECT_NE(find(*w.page, "vm-empty-slot"), nullptr);
  w.resize(1024, 768);
  ASSERT_TRUE(waitFor([&] { return w.page->state().pageSize() == 2; }));
  // The desktop in view is kept, not the page number. 107 is the fifth desktop, so with two to a
  // page it moves from page 2 to page 3 of 3.
  EXPECT_EQ(w.page->state().currentPage(), 3);
  EXPECT_EQ(w.cardsShown(), std::vector<std::string>{"107"});
  EXPECT_EQ(w.pager().pages(), 3);
  EXPECT_EQ(w.pager().current(), 3);
  w.tapDot(1);
  ASSERT_TRUE(waitFor([&] { return w.cardsShown() == std::vector<std::string>{"101", "102"}; }));
  // The cards fit side by side in the window.
  auto& a = named<Gtk::Widget>(*w.page, "vm-card-101");
  auto& b = named<Gtk::Widget>(*w.page, "vm-card-102");
  int ax, ay, bx, by;
  // Both corners are converted to the page's coordinates to make them comparable. An equal y means
  // one row, and the right edge of the second card must lie within the 1024 pixels.
  a.translate_coordinates(*w.page, 0, 0, ax, ay);
  b.translate_coordinates(*w.page, 0, 0, bx, by);
  EXPECT_EQ(ay, by);
  EXPECT_LE(bx + b.get_allocated_width(), 1024);
}

TEST_F(VmListScreen, ThePagerFollowsTheKeys) {
  ListWindow w(1920, 1080);
  // By keys: the pager takes the focus and Right moves on.
  w.pager().grab_focus();
  pressKey(w.window, XK_Right);
  ASSERT_TRUE(waitFor([&] { return w.cardsShown() == std::vector<std::string>{"107"}; }));
  // Turning a page is not covered by the loading overlay.
  EXPECT_FALSE(w.overlayUp());
  pressKey(w.window, XK_Home);
  // Home goes straight to the first page, wherever the pager stood.
  ASSERT_TRUE(waitFor([&] { return w.page->state().currentPage() == 1; }));
}

TEST_F(VmListScreen, TheStarMarksTheFavouriteAndSaysSo) {
  ListWindow w;
  auto& star = named<Gtk::Button>(*w.page, "vm-star-101");
  EXPECT_EQ(star.get_tooltip_text(), "Favorite & Auto Start");
  click(star);
  auto& d = w.waitForDialog();
  EXPECT_EQ(named<Gtk::Label>(d, "dialog-message").get_text(), w.l10n->autoStartEnabled("win10-office"));
  click(named<Gtk::Button>(d, "dialog-ok"));
  ASSERT_TRUE(waitFor([&] { return w.host()->dialogCount() == 0; }));
  // The star is looked up anew in each try instead of using the earlier reference, because the
  // cards may have been built again after the change.
  ASSERT_TRUE(waitFor([&] {
    auto* s = find(*w.page, "vm-star-101");
    return s && s->get_tooltip_text() == "Remove Favorite";
  }));
  // Asks the service as well, so that the choice is known to be stored and not merely drawn.
  EXPECT_EQ(coretest::await(orvik::FavoriteVmService::instance().getFavoriteVmId()),
            std::optional<std::string>("101"));
}

TEST_F(VmListScreen, APowerActionFromTheMenuShowsAfterTheReload) {
  ListWindow w;
  click(named<Gtk::Button>(*w.page, "vm-power-102"));
  // Desktop 102 is stopped at first, so starting it is the only action offered.
  EXPECT_EQ(w.menuLabels(), std::vector<std::string>{"Start"});
  click(w.menuEntry("start"));
  auto& d = w.waitForDialog();
  EXPECT_EQ(named<Gtk::Label>(d, "dialog-message").get_text(), "Operation successful");
  click(named<Gtk::Button>(d, "dialog-ok"));
  // The power delay is short here: a silent reload soon shows it running.
  ASSERT_TRUE(waitFor([&] {
    // Each try loads the list again, since the new status becomes known to the page only through a
    // reload. The wait thus ends soon after the server reports the desktop as running.
    coretest::await(w.page->state()._loadVmList(true));
    for (const auto& vm : w.page->state().vms())
      if (vm.vmid == "102") return vm.status == "running";
    return false;
  }));
  settle(100);
  // A running desktop's menu offers the four actions.
  click(named<Gtk::Button>(*w.page, "vm-power-102"));
  // Called only to wait until the menu is up, as menuLabels() reads it at once.
  w.menuEntry("shutdown");
  EXPECT_EQ(w.menuLabels(), (std::vector<std::string>{"Shutdown", "Force Shutdown", "Restart", "Reset"}));
  w.page->openMenu()->popdown();
}

TEST_F(VmListScreen, ExternalDesktopsHaveOnlyTheConnectButton) {
  ListWindow w;
  // Desktop 104 is the external one: it can be connected to, but it has neither power actions nor
  // snapshots.
  EXPECT_NE(find(*w.page, "vm-connect-type-104"), nullptr);
  EXPECT_EQ(find(*w.page, "vm-power-104"), nullptr);
  EXPECT_EQ(find(*w.page, "vm-snapshot-104"), nullptr);
  EXPECT_NE(find(*w.page, "vm-snapshot-101"), nullptr);  // pool with rollback
  EXPECT_EQ(find(*w.page, "vm-snapshot-102"), nullptr);  // pool without
  click(named<Gtk::Button>(*w.page, "vm-connect-type-104"));
  // The entries are named after their value and not their label: "freerdp" is the one that reads
  // "RDP".
  w.menuEntry("freerdp");
  EXPECT_EQ(w.menuLabels(), (std::vector<std::string>{"RDP", "ORVIK"}));
  w.page->openMenu()->popdown();
}

TEST_F(VmListScreen, ATapConnectsARunningDesktopAndTheOverlayLifts) {
  ListWindow w;
  viewers.mode("run");
  click(named<Gtk::Button>(*w.page, "vm-tap-101"));
  // The overlay has to be seen up before its lifting is awaited. Otherwise the later wait could
  // succeed at once, before the connection had even begun.
  ASSERT_TRUE(waitFor([&] { return w.overlayUp(); }));
  ASSERT_TRUE(waitFor([&] { return viewers.started("xfreerdp3"); }));
  ASSERT_TRUE(waitFor([&] { return !w.overlayUp(); }, 20000));
  // The viewer's only argument tells it to read the rest from standard input, so the address is
  // looked for there and not on the command line.
  EXPECT_EQ(viewers.args("xfreerdp3"), std::vector<std::string>{"/args-from:stdin"});
  EXPECT_NE(viewers.stdinOf("xfreerdp3").find("/v:192.0.2.10:3389"), std::string::npos);
  EXPECT_EQ(w.host()->dialogCount(), 0u) << "success shows nothing";
}

TEST_F(VmListScreen, TheKeyboardAloneConnects) {
  ListWindow w;
  auto& tap = named<Gtk::Button>(*w.page, "vm-tap-101");
  tap.grab_focus();
  // Tab moves the focus away and the second press, sent with true, brings it back. This shows that
  // the button is part of the focus chain in both directions.
  pressKey(w.window, XK_Tab);
  pressKey(w.window, XK_Tab, true);
  ASSERT_TRUE(tap.is_focus());
  pressKey(w.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return viewers.started("xfreerdp3"); }));
  // The first connection must be finished before the next keys are sent, so that they meet an idle
  // page.
  ASSERT_TRUE(waitFor([&] { return !w.page->state().busy(); }));
  // The connection menu opens and closes by keys too.
  auto& kind = named<Gtk::Button>(*w.page, "vm-connect-type-101");
  kind.grab_focus();
  pressKey(w.window, XK_Return);
  w.menuEntry("freerdp3");
  pressKey(w.window, XK_Escape);
  // The page gives no menu once it is closed, so a null pointer is the sign to wait for.
  ASSERT_TRUE(waitFor([&] { return !w.page->openMenu(); }));
}

TEST_F(VmListScreen, ARefusedLoginOpensTheRetryDialogAndTheRetryConnects) {
  ListWindow w;
  // In this mode the connection attempt ends in the retry dialog instead of a session.
  viewers.mode("auth");
  click(named<Gtk::Button>(*w.page, "vm-tap-101"));
  auto& d = w.waitForDialog();
  ASSERT_EQ(d.get_name(), "auth-retry-dialog");
  EXPECT_EQ(named<Gtk::Entry>(d, "auth-retry-username").get_text(), "test");
  EXPECT_TRUE(w.overlayUp()) << "the overlay stays behind the dialog";
  // Switched while the dialog is still open, so the viewer started by the retry already finds the
  // new mode.
  viewers.mode("exit0");
  // Only the password is typed. The name stays as it was filled in, which is why "/u:test" is
  // looked for after the retry.
  typeInto(w.window, named<Gtk::Entry>(d, "auth-retry-password"), "secret");
  click(named<Gtk::Button>(d, "auth-retry-reconnect"));
  ASSERT_TRUE(waitFor([&] { return !w.page->state().busy(); }, 20000));
  EXPECT_EQ(w.host()->dialogCount(), 0u);
  EXPECT_NE(viewers.stdinOf("xfreerdp3").find("/u:test"), std::string::npos);
}

TEST_F(VmListScreen, SnapshotsAreListedAndRestored) {
  ListWindow w;
  click(named<Gtk::Button>(*w.page, "vm-snapshot-101"));
  auto& d = w.waitForDialog();
  // The dialog opens before its rows arrive, so a row is waited for. Rows count from 0, and the
  // missing row 2 means that there are exactly two.
  ASSERT_TRUE(waitFor([&] { return find(d, "snapshot-row-1") != nullptr; }));
  EXPECT_EQ(find(d, "snapshot-row-2"), nullptr) << "\"current\" is not listed";
  EXPECT_TRUE(onScreen(named<Gtk::Widget>(d, "snapshot-columns")));
  w.shot("vm_list_snapshots_en");
  click(named<Gtk::Button>(d, "snapshot-rollback-1"));
  auto& confirm = w.waitForDialog(2);
  EXPECT_EQ(named<Gtk::Label>(confirm, "dialog-title").get_text(), "Confirm Restore");
  EXPECT_EQ(named<Gtk::Label>(confirm, "dialog-message").get_text(),
            "Are you sure you want to restore the VM to snapshot 'before-update'?");
  EXPECT_EQ(named<Gtk::Button>(confirm, "dialog-ok").get_label(), "Confirm");
  // Delays the server's answer by 600 ms, so that the mark for the running restore stays long
  // enough to be seen. It must be set before the confirmation is clicked.
  dev().ctl("POST", "/control/script", Json{{"path", "/api/v1/vms/101/rollback"}, {"delayMs", 600}});
  click(named<Gtk::Button>(confirm, "dialog-ok"));
  ASSERT_TRUE(waitFor([&] { return find(*w.host()->topDialog(), "snapshot-restoring") != nullptr; }));
  // The confirmation closes first and leaves only the snapshot list, so the count falls to 1
  // before the message raises it to 2 again.
  ASSERT_TRUE(waitFor([&] { return w.host()->dialogCount() == 1; }));
  // The server answered; its message follows after five seconds.
  auto& result = w.waitForDialog(2);
  EXPECT_EQ(named<Gtk::Label>(result, "dialog-message").get_text(), "VM restored successfully");
  click(named<Gtk::Button>(result, "dialog-ok"));
  // Closing the message closes the snapshot list as well: the count goes from 2 to 0 with one
  // click.
  ASSERT_TRUE(waitFor([&] { return w.host()->dialogCount() == 0; }));
  // Reads the server's own record, so the restore is known to have reached it and to have hit
  // desktop 101.
  auto state = dev().ctl("GET", "/control/state");
  for (const auto& vm : state["desktops"])
    if (vm["vmid"] == "101") EXPECT_EQ(vm["status"], "restoring");
}

TEST_F(VmListScreen, ThePasswordChangesAndTheOldOneNoLongerSignsIn) {
  ListWindow w;
  click(named<Gtk::Button>(*w.page, "vm-list-user"));
  EXPECT_EQ(w.menuLabels(), (std::vector<std::string>{"Change Password", "Logout"}));
  click(w.menuEntry("changePassword"));
  auto& d = w.waitForDialog();
  ASSERT_EQ(d.get_name(), "profile-dialog");
  // Checked only on Confirm; every failing field says why.
  click(named<Gtk::Button>(d, "profile-confirm"));
  settle(100);
  // Both messages stand at the same time, so checking does not stop at the first empty field.
  EXPECT_EQ(named<Gtk::Label>(d, "profile-old-error").get_text(), "Please input old password");
  EXPECT_EQ(named<Gtk::Label>(d, "profile-new-error").get_text(), "Please input new password");
  typeInto(w.window, named<Gtk::Entry>(d, "profile-old"), "test1234");
  typeInto(w.window, named<Gtk::Entry>(d, "profile-new"), "newpass9");
  typeInto(w.window, named<Gtk::Entry>(d, "profile-confirm-field"), "newpass9");
  // Return in the last field does the same as the Confirm button.
  pressKey(w.window, XK_Return);
  auto& ok = w.waitForDialog(2);
  EXPECT_EQ(named<Gtk::Label>(ok, "dialog-message").get_text(), "Operation successful");
  EXPECT_EQ(w.host()->dialogCount(), 2u) << "the dialog waits for the message to close";
  click(named<Gtk::Button>(ok, "dialog-ok"));
  ASSERT_TRUE(waitFor([&] { return w.host()->dialogCount() == 0; }));
  // Both passwords are tried at the server itself: the old one must be refused and the new one
  // accepted, which a message on screen alone would not prove.
  EXPECT_FALSE(coretest::await(orvik::ApiService::instance().login("test", "test1234")).success);
  EXPECT_TRUE(coretest::await(orvik::ApiService::instance().login("test", "newpass9")).success);
}

TEST_F(VmListScreen, LongEmojiAndRightToLeftNamesStayInsideTheirCards) {
  // Another server with its own desktops takes over for this test, so a new sign-in is needed
  // before the window is opened.
  vmlisttest::ScenarioServer odd(Json::parse(vmlisttest::slurp(std::string(ORVIK_SOURCE_DIR) +
                                                                "/devserver/scenarios/desktop-list.json")));
  vmlisttest::signIn();
  ListWindow w;
  ASSERT_EQ(w.page->state().vms().size(), 8u);
  // Page 2 is set directly on the state. At four to a page it holds the fifth to eighth of the
  // eight desktops.
  w.page->state().setPage(2);
  ASSERT_TRUE(waitFor([&] { return find(*w.page, "vm-card-310") != nullptr; }));
  settle(100);
  // The name must be no wider than its card, and the card must be as wide as that of 307. Together
  // they show that a long name is cut or wrapped and does not stretch its column.
  for (const char* id : {"309", "310"}) {
    auto& card = named<Gtk::Widget>(*w.page, std::string("vm-card-") + id);
    auto& name = named<Gtk::Label>(*w.page, std::string("vm-name-") + id);
    EXPECT_LE(name.get_allocated_width(), card.get_allocated_width()) << id;
    EXPECT_EQ(card.get_allocated_width(), named<Gtk::Widget>(*w.page, "vm-card-307").get_allocated_width());
  }
  w.shot("vm_list_odd_names");
}

TEST_F(VmListScreen, InMacModeTheUserMenuOnlyLogsOutAndAThinClientHasItsPowerMenu) {
  // Both modes are set before the window is built, so the page starts with them.
  coretest::await(orvik::ConfigService::instance().setMacMode(true));
  coretest::await(orvik::ConfigService::instance().setThinMode(true));
  {
    // The block closes this window before the modes are put back, so the window after it is built
    // entirely under the normal settings.
    ListWindow w;
    click(named<Gtk::Button>(*w.page, "vm-list-user"));
    w.menuEntry("logout");
    EXPECT_EQ(w.menuLabels(), std::vector<std::string>{"Logout"});
    w.page->openMenu()->popdown();
    settle(100);
    // The button is also looked up by name in the last check, where it must still exist but not be
    // on screen. Hiding it is thus told apart from leaving it out.
    auto& power = named<Gtk::Button>(*w.page, "vm-list-local-power");
    ASSERT_TRUE(onScreen(power));
    click(power);
    w.menuEntry("poweroff");
    EXPECT_EQ(w.menuLabels(), (std::vector<std::string>{"Reboot", "Shutdown"}));
    w.shot("vm_list_thin_power_menu_en");
    w.page->openMenu()->popdown();
  }
  // SetUp() does not name these two modes, so the test puts them back itself for the tests that
  // follow.
  coretest::await(orvik::ConfigService::instance().setMacMode(false));
  coretest::await(orvik::ConfigService::instance().setThinMode(false));
  ListWindow w;
  EXPECT_FALSE(onScreen(named<Gtk::Button>(*w.page, "vm-list-local-power")));
}

TEST_F(VmListScreen, EscapeClosesTheListsDialogs) {
  ListWindow w;
  orvik::VmModel vm;
  vm.vmid = "101";
  vm.vmname = "win10-office";
  // Every entry opens one dialog and drops its answer, as only the closing is of interest. The
  // functions refer to the window and the desktop above, which therefore have to outlive this
  // list.
  const std::vector<std::pair<const char*, std::function<void()>>> dialogs = {
      {"profile", [&] { (void)orvik::ProfilePage::show(*w.page); }},
      {"snapshots", [&] { (void)orvik::SnapshotPage::show(*w.page, vm); }},
      {"retry", [&] { (void)orvik::AuthRetryDialog::show(*w.page, vm, "test"); }},
  };
  for (const auto& [what, open] : dialogs) {
    SCOPED_TRACE(what);
    open();
    w.waitForDialog();
    pressKey(w.window, XK_Escape);
    // Each dialog must be gone before the next one opens, because waitForDialog() counts all that
    // are open and expects exactly one.
    EXPECT_TRUE(waitFor([&] { return w.host()->dialogCount() == 0; }));
  }
}

struct ShotCase {
  std::string language;
  int width, height;
};

// Takes the same series of pictures for each language and size. Every round builds a window of its
// own, whose destructor also resets the direction after Arabic.
TEST_F(VmListScreen, Screenshots) {
  for (const ShotCase& c : {ShotCase{"en", 1920, 1080}, ShotCase{"zh", 1920, 1080}, ShotCase{"en", 1024, 768},
                            ShotCase{"zh", 1024, 768}, ShotCase{"ar", 1920, 1080}}) {
    SCOPED_TRACE(c.language + " " + std::to_string(c.width));
    std::string tag = c.language + "_" + std::to_string(c.width);
    ListWindow w(c.width, c.height, c.language);
    w.shot("vm_list_" + tag);
    click(named<Gtk::Button>(*w.page, "vm-power-101"));
    // The menu of a running desktop has this entry. Looking it up makes sure that the menu is on
    // screen before the picture is taken.
    w.menuEntry("reboot");
    w.shot("vm_list_power_menu_" + tag);
    // The menu is closed and given time to vanish, since an open menu holds the pointer and would
    // swallow the next click.
    w.page->openMenu()->popdown();
    settle(100);
    click(named<Gtk::Button>(*w.page, "vm-connect-type-101"));
    w.menuEntry("orvik");
    w.shot("vm_list_connect_menu_" + tag);
    w.page->openMenu()->popdown();
    settle(100);
    {
      click(named<Gtk::Button>(*w.page, "vm-snapshot-101"));
      auto& d = w.waitForDialog();
      // The result is ignored: the picture is taken even when no row has come, and then shows the
      // dialog without it.
      waitFor([&] { return find(d, "snapshot-row-0") != nullptr; });
      w.shot("vm_list_snapshots_" + tag);
      // Closed between the pictures, so that the next waitForDialog() again finds exactly one
      // dialog.
      w.host()->dismissAll();
      settle(100);
      (void)orvik::ProfilePage::show(*w.page);
      w.waitForDialog();
      w.shot("vm_list_password_" + tag);
      w.host()->dismissAll();
      // Filled in by hand with an id and a name, so the dialog can be opened without a refused
      // connection.
      orvik::VmModel vm;
      vm.vmid = "101";
      vm.vmname = "win10-office";
      (void)orvik::AuthRetryDialog::show(*w.page, vm, "test");
      w.waitForDialog();
      w.shot("vm_list_retry_" + tag);
      w.host()->dismissAll();
    }
    if (c.language == "ar") {
      // Right to left: the star stands at the card's left edge.
      auto& card = named<Gtk::Widget>(*w.page, "vm-card-101");
      auto& star = named<Gtk::Widget>(*w.page, "vm-star-101");
      int x, y;
      // Converts the star's top left corner into the card's coordinates. An x below half the
      // card's width puts it on the left side, the mirror image of the other languages.
      star.translate_coordinates(card, 0, 0, x, y);
      EXPECT_LT(x, card.get_allocated_width() / 2);
    }
  }
}

}  // namespace
