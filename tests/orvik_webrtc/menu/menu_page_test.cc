// The floating control menu as a user meets it, on a private X server
// against the devserver: shown once the session is fully ready, opened,
// its entries and submenu, a special key reaching the server, dragging and
// docking across a window resize, the keyboard alone, right to left.

#include <gdk/gdkkeysyms.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>
#include <webrtc/webrtc_plugin.h>
#include <window_manager/window_manager.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_resolver.h"
#include "menu/pointer_drag.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "screen_grab.h"
#include "support/devserver_session.h"
#include "support/session_page_window.h"
#include "support/stream_test_support.h"
#include "widget_tree.h"
#include "xtest_input.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

// The expected places in the tests follow from this size. The button is 60 pixels wide and docks
// 10 from an edge, so docked to the right it stands at x = 1280 - 70 = 1210, and at the lowest
// place at y = 720 - 70 = 650.
constexpr int kWidth = 1280, kHeight = 720;

// Asks the devserver for the messages it recorded on the data channel and keeps the key
// combinations in the order of the reply. The log grows until it is deleted, so a test clears it
// before the step whose combinations it wants to compare.
std::vector<std::string> combos() {
  std::vector<std::string> out;
  nlohmann::json reply = devserver().ctl("GET", "/control/streaming/messages?channel=data");
  for (const auto& m : reply["messages"]) {
    // With exceptions turned off, a text that is not JSON gives a discarded value. That is not an
    // object, so the next line passes over it instead of ending the test.
    auto j = nlohmann::json::parse(m.value("text", ""), nullptr, false);
    if (!j.is_object() || j.value("type", "") != "input") continue;
    std::string d = j.value("data", "");
    // The six characters of the prefix are cut off: "combo,alt+f4" becomes "alt+f4". Other input
    // messages, such as pointer moves, lack the prefix and are left out.
    if (d.rfind("combo,", 0) == 0) out.push_back(d.substr(6));
  }
  return out;
}

struct PageWindow : SessionPageWindow {
  explicit PageWindow(const std::string& language, ReruvozovidRemotePageParams params = devserverParams(),
                      int width = kWidth, int height = kHeight)
      : SessionPageWindow(language, std::move(params), width, height, "menu") {}
  // The names of the open menu's rows, in their order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    // The rows are found through one known row and its parent. The reduced menu has no full-screen
    // entry, so the special-keys entry stands in for it there. With neither present the result is
    // empty, which a comparison then reports as a difference.
    auto* first = widget("menu-item-fullscreen");
    if (!first) first = widget("menu-item-special_keys");
    if (!first) return out;
    for (auto* child : first->get_parent()->get_children()) out.push_back(child->get_name());
    return out;
  }
};

// Presses on a widget's centre, moves to (x, y) of the window in steps, lets go.
void drag(Gtk::Widget& widget, int x, int y) {
  auto* top = widget.get_toplevel();
  int cx = 0, cy = 0;
  // The centre is taken in the coordinates of the toplevel, then the window's origin on the screen
  // is added, because the drag is made in screen coordinates.
  widget.translate_coordinates(*top, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, cx, cy);
  int ox = 0, oy = 0;
  top->get_window()->get_origin(ox, oy);
  // The target is where the pointer ends, not the widget's corner. A button 60 pixels high is held
  // at its middle, so letting go at y = 400 leaves its top at 370.
  menutest::dragOnScreen(ox + cx, oy + cy, ox + x, oy + y);
}

// The parameter is the language code the page is opened in; it also goes into the names of the
// screenshots, so that the runs do not write over one another.
class Menu : public DevserverTest, public testing::WithParamInterface<std::string> {};

TEST_P(Menu, OpensListsItsEntriesAndSendsASpecialKey) {
  const std::string lang = GetParam();
  PageWindow w(lang);
  // Checked straight after construction, before the wait for the live session. Made any later,
  // this check could meet a button that is rightly there.
  EXPECT_FALSE(w.visible("control-menu-button")) << "not before the session is fully ready";
  ASSERT_TRUE(w.waitLive());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  // Being visible does not yet mean being in the final place. The short settling lets the layout
  // finish before the position is compared exactly.
  testsupport::settle(100);
  EXPECT_EQ(w.at("control-menu-button"), std::make_pair(20, 100)) << "collapsed at its first place";
  w.screenshot("collapsed-" + lang);

  w.click("control-menu-button");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-item-fullscreen"); }, 3000));
  // The whole list is compared, so an entry too many, one missing or two swapped all fail. An
  // entry for a feature that is not ready would show up here as an extra row.
  EXPECT_EQ(w.rows(), (std::vector<std::string>{"menu-item-fullscreen", "menu-item-hide", "menu-item-remote_cursor",
                                                "menu-item-relative_mouse", "menu-item-touch_mode",
                                                "menu-item-keyboard", "menu-item-special_keys",
                                                "menu-item-file_manager", "menu-item-stats",
                                                "menu-item-disconnect"}))
      << "drives allowed, SPICE not ready";
  EXPECT_EQ(testsupport::named<Gtk::Label>(w.root, "control-menu-title").get_text(),
            lang == "zh" ? "控制菜单" : "Control Menu");
  w.screenshot("open-" + lang);

  w.click("menu-item-special_keys");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-child-key_alt_f4"); }, 3000));
  // The ten entries stay and the open submenu brings the count to fifteen, since its rows are
  // children of the same container that rows() walks.
  EXPECT_EQ(w.rows().size(), 15u);
  w.screenshot("special-keys-" + lang);

  // Cleared before the click, because the wait below ends at the first combination found and an
  // older one would satisfy it at once.
  devserver().ctl("DELETE", "/control/streaming/messages");
  w.click("menu-child-key_alt_f4");
  // The choice has to travel over the data channel and be recorded by the server, so the log is
  // polled while the main loop keeps running.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !combos().empty(); }, 5000));
  EXPECT_EQ(combos(), std::vector<std::string>{"alt+f4"});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  testsupport::settle(100);
  EXPECT_EQ(w.at("control-menu-button"), std::make_pair(10, 100)) << "closed by the choice, docked to the left";

  // An entry that changes a flag: its mark follows.
  w.click("control-menu-button");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-item-touch_mode"); }, 3000));
  // No mark exists while the flag is off. This gives the later check its meaning: the mark found
  // then was brought by the click.
  EXPECT_FALSE(w.widget("menu-check-touch_mode"));
  w.click("menu-item-touch_mode");
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.state()._isTouchMode; }, 2000));
  // Choosing an entry closes the menu, so it has to be opened again before the mark can be seen.
  w.click("control-menu-button");
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-check-touch_mode"); }, 3000));

  // Readiness lost: the menu goes, and special keys send nothing.
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.state()._isDataChannelReady; }, 5000));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("control-menu-box"); }, 2000));
  // Cleared only once the channel is known to be down. What the log holds at the end of the test
  // therefore came after the loss of readiness.
  devserver().ctl("DELETE", "/control/streaming/messages");
  // With the menu gone there are no rows to click, so the action behind them is activated
  // directly. This shows that the sending itself is held back, not merely the way to it.
  for (const auto& key : specialKeys())
    w.page->content().actions()->activate_action("special-key", Glib::Variant<Glib::ustring>::create(key.combination));
  toolkit::runLoopFor(300);

  // Back with readiness: collapsed at the first place again.
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/open", nlohmann::json::object());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.state()._isFullyReady; }, 10000));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  testsupport::settle(100);
  EXPECT_EQ(w.at("control-menu-button"), std::make_pair(20, 100));
  // Read after the channel is open again, not just during the outage, so a combination that had
  // been queued and sent on reopening would be caught too.
  EXPECT_TRUE(combos().empty()) << "nothing was sent while the data channel was down";
}

TEST_F(DevserverTest, MenuDocksToEachEdgeAndKeepsItsPlaceAcrossAResize) {
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  testsupport::settle(100);
  // Let go at x = 900, right of the middle at 640, the button goes to the right edge: x = 1280 -
  // 70 = 1210. Its height follows the pointer, y = 400 - 30 = 370.
  drag(*w.widget("control-menu-button"), 900, 400);
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.at("control-menu-button") == std::make_pair(kWidth - 70, 370); },
                                    2000))
      << w.at("control-menu-button").first << "," << w.at("control-menu-button").second;
  EXPECT_FALSE(w.visible("menu-item-fullscreen")) << "a drag does not open the menu";
  // The target lies far below the window. The height is held at the lowest place, 720 - 70 = 650,
  // and x = 500, left of the middle, docks the button at 10.
  drag(*w.widget("control-menu-button"), 500, 5000);
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.at("control-menu-button") == std::make_pair(10, kHeight - 70); },
                                    2000))
      << w.at("control-menu-button").first << "," << w.at("control-menu-button").second;
  drag(*w.widget("control-menu-button"), 1000, 200);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.at("control-menu-button") == std::make_pair(kWidth - 70, 170); },
                                    2000));

  // The window shrinks: the right-docked button is pulled back inside.
  w.window.resize(900, 500);
  // The old place, x = 1210, would lie outside a window 900 wide. The button keeps its edge, not
  // its coordinate, and moves to 830; its height of 170 still fits and stays.
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.at("control-menu-button") == std::make_pair(900 - 70, 170); },
                                    5000))
      << w.at("control-menu-button").first << "," << w.at("control-menu-button").second;

  // Opening on the right: the panel lines up with the button's right edge.
  w.click("control-menu-button");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-item-fullscreen"); }, 3000));
  testsupport::settle(100);
  // The button at 830 ends at 830 + 60 = 890. A panel 240 wide with the same right edge starts at
  // 650.
  EXPECT_EQ(w.at("control-menu-box").first, 900 - 10 - 240);
}

TEST_F(DevserverTest, MenuWorksWithTheKeyboardAloneAndRightToLeft) {
  PageWindow w("ar");
  ASSERT_TRUE(w.waitLive());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  testsupport::settle(100);
  // The first place is 20 from the start edge, which is on the right in Arabic: 1280 - 20 - 60 =
  // 1200.
  EXPECT_EQ(w.at("control-menu-button"), std::make_pair(kWidth - 20 - 60, 100)) << "mirrored";
  const testsupport::KeyWaits waits{100, 150};
  w.widget("control-menu-button")->grab_focus();
  testsupport::pressKey(w.window, GDK_KEY_Return, false, false, waits);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-item-fullscreen"); }, 3000));
  testsupport::settle(60);
  // Opening moves the focus to the first row, without which Tab and Return could not reach the
  // entries from here.
  EXPECT_EQ(w.focused(), "menu-item-fullscreen");
  testsupport::pressKey(w.window, GDK_KEY_Tab, false, false, waits);
  EXPECT_EQ(w.focused(), "menu-item-hide");
  w.screenshot("open-ar");
  testsupport::pressKey(w.window, GDK_KEY_Escape, false, false, waits);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  testsupport::settle(60);
  // The button that opened the menu gets the focus back on Escape, so the next Return can open it
  // again.
  EXPECT_EQ(w.focused(), "control-menu-button");
  EXPECT_EQ(w.at("control-menu-button"), std::make_pair(kWidth - 10 - 60, 100)) << "docked to the start edge";
  // Dragged towards the left edge, it docks there, as the pointer went.
  drag(*w.widget("control-menu-button"), 200, 300);
  // The dock follows the pointer's physical side even when the layout is mirrored: x = 200 is in
  // the left half, so the button rests at 10, with its top at 300 - 30 = 270.
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.at("control-menu-button") == std::make_pair(10, 270); }, 2000))
      << w.at("control-menu-button").first << "," << w.at("control-menu-button").second;
}

TEST_F(DevserverTest, AThinClientListsTheReducedMenu) {
  auto params = devserverParams();
  // Set before the window is made, since the page takes its parameters at construction.
  params.thinMode = true;
  PageWindow w("en", params);
  ASSERT_TRUE(w.waitLive());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  w.click("control-menu-button");
  // This row is waited for because the reduced menu has no full-screen entry to wait for.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-item-special_keys"); }, 3000));
  EXPECT_EQ(w.rows(), (std::vector<std::string>{"menu-item-special_keys", "menu-item-remote_cursor", "menu-item-hide",
                                                "menu-item-relative_mouse", "menu-item-file_manager",
                                                "menu-item-disconnect"}));
  w.click("menu-item-hide");
  // Hiding takes away the whole box, collapsed button included, unlike a choice that merely closes
  // the panel. The special keys below are sent with the menu hidden, so they do not depend on it
  // being shown.
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("control-menu-box"); }, 2000));
  EXPECT_FALSE(w.state()._showMenu);

  // Every special key's action sends its own combination name.
  devserver().ctl("DELETE", "/control/streaming/messages");
  std::vector<std::string> all;
  for (const auto& key : specialKeys()) {
    all.push_back(key.combination);
    w.page->content().actions()->activate_action("special-key", Glib::Variant<Glib::ustring>::create(key.combination));
  }
  // Waiting for at least as many lets a surplus message end the wait and fail the comparison
  // below, which shows the lists, instead of running into the time limit.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return combos().size() >= all.size(); }, 5000));
  EXPECT_EQ(combos(), all);
}

// The window operations the full-screen entry asks for, in order; the one
// named in failOn fails.
class RecordingWindowManager : public window_manager::WindowManager {
 public:
  std::vector<std::string> calls;
  std::string failOn;
  // The name is recorded before the failure is decided, so a refused step still appears in calls.
  // The futures are already complete when returned.
  toolkit::Future<void> step(std::string name) {
    calls.push_back(name);
    if (name == failOn) return toolkit::Future<void>::ofError(std::make_exception_ptr(std::runtime_error("refused")));
    return toolkit::Future<void>::ofValue();
  }
  // Operations that do not go through step() leave no trace in calls, so the comparisons cover the
  // title bar and full-screen changes alone.
  toolkit::Future<void> ensureInitialized() override { return toolkit::Future<void>::ofValue(); }
  toolkit::Future<void> setTitleBarStyle(window_manager::TitleBarStyle style) override {
    return step(style == window_manager::TitleBarStyle::hidden ? "titlebar hidden" : "titlebar normal");
  }
  toolkit::Future<window_manager::Size> setSize(window_manager::Size size) override {
    return toolkit::Future<window_manager::Size>::ofValue(size);
  }
  window_manager::Size size() const override { return {}; }
  void setMinimumSize(window_manager::Size) override {}
  void center() override {}
  void setTitle(const std::string&) override {}
  toolkit::Future<void> setFullScreen(bool on) override { return step(on ? "fullscreen on" : "fullscreen off"); }
  bool isFullScreen() const override { return true; }  // already full screen: must not matter
  bool isMaximized() const override { return false; }
  void unmaximize() override {}
  bool isMinimized() const override { return false; }
  void restore() override {}
  void setAlwaysOnTop(bool) override {}
  void setSkipTaskbar(bool) override {}
  void show() override {}
  void focus() override {}
  void close() override {}
  toolkit::Future<void> destroy() override { return toolkit::Future<void>::ofValue(); }
};

// Only what the full-screen entry touches; the session is never started.
struct IdleHost : SessionHost {
  int rebuilds = 0;
  // There is no connection to return a reference to. Throwing makes a use of it from the
  // full-screen path show as an error.
  ReruvozovidConnectionService& connectionService() override { throw std::logic_error("not started"); }
  ReruvozovidProvider& streamProvider() override { throw std::logic_error("not started"); }
  std::shared_ptr<SessionClipboard> clipboard() override { return nullptr; }
  std::shared_ptr<SessionFileManager> fileManager() override { return nullptr; }
  std::shared_ptr<SessionUsb> spiceUsbredir() override { return nullptr; }
  pointer_lock::PointerLock* pointerLock() override { return nullptr; }
  void rebuild() override { ++rebuilds; }
  toolkit::Future<DialogChoice> showDialog(SessionDialog) override {
    return toolkit::Future<DialogChoice>::ofValue(DialogChoice::dismissed);
  }
  void runCommand(SessionCommand) override {}
  std::optional<std::pair<double, double>> videoBoxSize() override { return std::nullopt; }
  std::string websocketDisconnectedWarning() override { return ""; }
  toolkit::Future<void> destroyWindow() override { return toolkit::Future<void>::ofValue(); }
  std::function<void(int)> processExit() override { return [](int) {}; }
};

TEST(FullScreenEntry, HidesTheTitleBarFirstAndKeepsItsRecordOnFailure) {
  IdleHost host;
  ReruvozovidRemotePageContentState state(ReruvozovidRemotePageParams{}, host,
                                          StreamingPlatform::peerConnectionFactory()->createVideoRenderer());
  auto wm = std::make_shared<RecordingWindowManager>();
  // The window already full screen: the first use still enters.
  state._toggleFullscreen(wm).detach();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return state._isFullscreen; }, 2000));
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"titlebar hidden", "fullscreen on"}));
  state._toggleFullscreen(wm).detach();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !state._isFullscreen; }, 2000));
  // Leaving goes through the steps in reverse, so the title bar returns after full screen has
  // ended. The list still holds the two calls made on entering.
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"titlebar hidden", "fullscreen on", "fullscreen off",
                                                 "titlebar normal"}));
  // A failing step: the record stays, the step before is not undone.
  wm->calls.clear();
  wm->failOn = "fullscreen on";
  state._toggleFullscreen(wm).detach();
  // The record stays false throughout, so it cannot be waited for; the second call is the sign
  // that the refused step was reached. The short run after it gives the failure time to be handled
  // before the record is checked.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return wm->calls.size() == 2; }, 2000));
  toolkit::runLoopFor(50);
  EXPECT_FALSE(state._isFullscreen);
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"titlebar hidden", "fullscreen on"}));
  state._toggleFullscreen(nullptr).detach();  // no window service: logged, nothing changes
  toolkit::runLoopFor(50);
  EXPECT_FALSE(state._isFullscreen);
  state.dispose();
}

// The menu collapsed, open and with its submenu over the live picture, in
// both languages and at two window sizes, for a person to look at.
class MenuShots : public DevserverTest,
                  public testing::WithParamInterface<std::tuple<std::string, std::pair<int, int>>> {};

TEST_P(MenuShots, CollapsedOpenAndSubmenu) {
  const auto& [lang, size] = GetParam();
  PageWindow w(lang, devserverParams(), size.first, size.second);
  ASSERT_TRUE(w.waitLive());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("control-menu-button"); }, 3000));
  // Language and size make up the name, for example "en-1920x1080", so the shots of the different
  // runs are kept apart.
  std::string tag = lang + "-" + std::to_string(size.first) + "x" + std::to_string(size.second);
  w.screenshot("collapsed-" + tag);
  w.click("control-menu-button");
  // The last entry of the full menu is waited for, not the first, so that the shot has the list
  // down to its end.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-item-disconnect"); }, 3000));
  w.screenshot("open-" + tag);
  w.click("menu-item-special_keys");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("menu-child-key_win"); }, 3000));
  w.screenshot("special-keys-" + tag);
}

// Two languages by two sizes make four runs.
INSTANTIATE_TEST_SUITE_P(Sizes, MenuShots,
                         testing::Combine(testing::Values("en", "zh"),
                                          testing::Values(std::make_pair(1920, 1080), std::make_pair(1024, 768))));

INSTANTIATE_TEST_SUITE_P(Languages, Menu, testing::Values("en", "zh"));

}  // namespace

// The program has its own main because the tests run through the devserver streaming helper.
int main(int argc, char** argv) { return runDevserverStreamingInputTests(argc, argv); }
