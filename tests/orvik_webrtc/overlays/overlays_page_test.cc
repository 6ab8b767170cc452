// The session screen's overlays as a user meets them, on a private X server
// against the devserver: the statistics window, the soft keyboard and the
// secure keyboard over the live picture.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>
#include <webrtc/webrtc_plugin.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_resolver.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "orvik_webrtc/widgets/soft_key_cap.h"
#include "screen_grab.h"
#include "support/devserver_session.h"
#include "support/session_page_window.h"
#include "support/stream_test_support.h"
#include "widget_tree.h"
#include "xtest_input.h"

// X11 last: its macros clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

constexpr int kWidth = 1280, kHeight = 720;

std::vector<nlohmann::json> recorded(const std::string& channel) {
  std::vector<nlohmann::json> out;
  nlohmann::json reply = devserver().ctl("GET", "/control/streaming/messages?channel=" + channel);
  for (const auto& m : reply["messages"]) out.push_back(m);
  return out;
}

// Wall-clock milliseconds of each statistics request the server received.
std::vector<int64_t> statsRequestTimes() {
  std::vector<int64_t> out;
  for (const auto& m : recorded("data")) {
    auto j = nlohmann::json::parse(m.value("text", ""), nullptr, false);
    if (j.is_object() && j.value("type", "") == "get_info") out.push_back(m.value("at", int64_t{0}));
  }
  return out;
}

struct PageWindow : SessionPageWindow {
  explicit PageWindow(const std::string& language, int width = kWidth, int height = kHeight)
      : SessionPageWindow(language, devserverParams(), width, height, "overlay") {}
};

class Overlays : public DevserverTest, public testing::WithParamInterface<std::string> {};

// The rows' labels and the title in the window's language, the figures in
// the same words everywhere.
TEST_P(Overlays, TheStatisticsWindowRefreshesEveryTwoSecondsAndFollowsReadiness) {
  const std::string lang = GetParam();
  PageWindow w(lang);
  ASSERT_TRUE(w.waitLive());
  EXPECT_FALSE(w.visible("stats-window"));
  devserver().ctl("DELETE", "/control/streaming/messages");
  int64_t opened = g_get_real_time() / 1000;
  w.state()._toggleStatsWindow();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("stats-window"); }, 3000));

  // One request at once, the next two about 2 s apart.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return statsRequestTimes().size() >= 3; }, 10000));
  auto times = statsRequestTimes();
  EXPECT_LT(times[0] - opened, 1000);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(times[i] - times[i - 1], 1700) << i;
    EXPECT_LE(times[i] - times[i - 1], 3500) << i;
  }
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("stats-row-6"); }, 20000));
  EXPECT_EQ(w.text("stats-title"), lang == "zh" ? "统计信息" : "Statistics");
  const auto& stats = *w.state()._statsNotifier.value();
  auto value = [&](int row) {
    auto& box = testsupport::named<Gtk::Box>(w.root, "stats-row-" + std::to_string(row));
    auto children = box.get_children();
    return dynamic_cast<Gtk::Label*>(children.back())->get_text();
  };
  EXPECT_EQ(value(0), stats.videoBitrateFormatted());
  EXPECT_EQ(value(3), stats.decoderKind());
  EXPECT_EQ(value(6), std::to_string(stats.latency) + " ms");
  w.screenshot("stats-" + lang);

  // Readiness lost: the window goes; it comes back with readiness.
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.state()._isFullyReady; }, 5000));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("stats-window"); }, 2000));
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/open", nlohmann::json::object());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.state()._isFullyReady; }, 10000));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.visible("stats-window"); }, 3000));
  EXPECT_TRUE(w.state()._statsRefreshTimer.active());
}

TEST_F(DevserverTest, TheStatisticsWindowsCloseButtonStopsTheRefresh) {
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  w.state()._toggleStatsWindow();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("stats-row-6"); }, 20000));
  testsupport::settle(200);
  w.click("stats-close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("stats-window"); }, 3000));
  EXPECT_FALSE(w.state()._showStats);
  EXPECT_FALSE(w.state()._statsRefreshTimer.active());
  devserver().ctl("DELETE", "/control/streaming/messages");
  toolkit::runLoopFor(2500);
  EXPECT_TRUE(statsRequestTimes().empty()) << "no refresh once closed";
}

// The data channel's key events, as the server received them.
std::vector<std::string> keyTexts() {
  std::vector<std::string> out;
  for (const auto& m : recorded("data")) {
    std::string text = m.value("text", "");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "input") continue;
    std::string d = j.value("data", "");
    if (d.rfind("kd,", 0) == 0 || d.rfind("ku,", 0) == 0) out.push_back(text);
  }
  return out;
}

std::string key(bool down, int keysym) {
  return std::string("{\"type\":\"input\",\"data\":\"") + (down ? "kd," : "ku,") + std::to_string(keysym) + "\"}";
}

TEST_F(DevserverTest, SoftKeyboardTapsArriveAtTheServerAsKeyEvents) {
  PageWindow w("zh");
  ASSERT_TRUE(w.waitLive());
  EXPECT_FALSE(w.visible("soft-keyboard"));
  w.state()._virtualKeyboardVisible.setValue(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("osk-key-61"); }, 3000));
  testsupport::settle(300);
  // Landscape: 0.6 of the width, 0.42 of the height, at the bottom centre.
  auto& panel = *testsupport::find(w.root, "soft-keyboard");
  EXPECT_NEAR(panel.get_allocated_width(), kWidth * 0.6, 2);
  EXPECT_NEAR(panel.get_allocated_height(), kHeight * 0.42, 2);
  int px = 0, py = 0;
  panel.translate_coordinates(w.root, 0, 0, px, py);
  EXPECT_NEAR(px, (kWidth - panel.get_allocated_width()) / 2, 2);
  EXPECT_EQ(py + panel.get_allocated_height(), kHeight);
  w.screenshot("soft-keyboard-letters-zh");

  devserver().ctl("DELETE", "/control/streaming/messages");
  // Under a loaded sanitizer run a relabel can take longer than any fixed
  // pause: each step waits for what it changes before the next click.
  auto label = [&] { return testsupport::named<SoftKeyCap>(w.root, "osk-key-61").label(); };
  auto ctrlLatched = [&] { return testsupport::named<SoftKeyCap>(w.root, "osk-ctrl").lit(); };
  // Shift rebuilds the keys: a new key has its label at once but its place
  // only once the layout has run, and a click before that lands elsewhere.
  auto placed = [&](const char* name) {
    auto* key = testsupport::find(w.root, name);
    return key && testsupport::onScreen(*key) && key->get_allocated_width() > 1;
  };
  auto relabelled = [&](const char* to) {
    return toolkit::runLoopUntil([&] { return label() == to && placed("osk-key-61") && placed("osk-ctrl"); }, 5000);
  };
  w.click("osk-shift");
  EXPECT_TRUE(relabelled("A")) << label();
  w.click("osk-key-61");
  w.click("osk-shift");
  EXPECT_TRUE(relabelled("a")) << label();
  w.click("osk-ctrl");
  EXPECT_TRUE(toolkit::runLoopUntil(ctrlLatched, 5000));
  w.click("osk-key-63");
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return !ctrlLatched(); }, 5000));
  w.click("osk-mode-function");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("osk-key-ff50"); }, 2000));
  testsupport::settle(150);
  w.click("osk-key-ff50");
  w.screenshot("soft-keyboard-function-zh");
  w.click("osk-mode-combo");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("osk-combo-alt+f4"); }, 2000));
  testsupport::settle(150);
  w.screenshot("soft-keyboard-combo-zh");
  w.click("osk-combo-alt+f4");
  const std::vector<std::string> expected = {
      key(true, 0xffe1), key(true, 0x61), key(false, 0x61), key(false, 0xffe1),  // Shift, a
      key(true, 0xffe3), key(true, 0x63), key(false, 0xffe3), key(false, 0x63),  // Ctrl, c
      key(true, 0xff50), key(false, 0xff50),                                     // Home
      key(true, 0xffe9), key(true, 0xffc1), key(false, 0xffc1), key(false, 0xffe9)};  // Alt+F4
  toolkit::runLoopUntil([&] { return keyTexts().size() >= expected.size(); }, 5000);
  EXPECT_EQ(keyTexts(), expected);

  // With the keyboard alone: a focused key activated sends its press and release.
  auto sent = keyTexts().size();
  w.click("osk-mode-letters");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("osk-key-62"); }, 2000));
  testsupport::find(w.root, "osk-key-62")->activate();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return keyTexts().size() >= sent + 2; }, 3000));
  auto all = keyTexts();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(sent), all.end()),
            (std::vector<std::string>{key(true, 'b'), key(false, 'b')}));
  // And through its accessible's action, as a screen reader or switch access presses it.
  sent = keyTexts().size();
  AtkObject* accessible = gtk_widget_get_accessible(testsupport::find(w.root, "osk-key-6e")->gobj());
  ASSERT_TRUE(ATK_IS_ACTION(accessible));
  EXPECT_STREQ(atk_action_get_name(ATK_ACTION(accessible), 0), "click");
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_PUSH_BUTTON);
  EXPECT_STREQ(atk_object_get_name(accessible), "n");
  EXPECT_TRUE(atk_action_do_action(ATK_ACTION(accessible), 0));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return keyTexts().size() >= sent + 2; }, 3000));
  all = keyTexts();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(sent), all.end()),
            (std::vector<std::string>{key(true, 'n'), key(false, 'n')}));

  // Held down with the pointer and let go: its release goes once, as soon as
  // the X server's is read, and also when the pointer slid off onto another
  // key before it went up.
  sent = keyTexts().size();
  auto press = [&](const char* name, size_t records) {
    testsupport::movePointerTo(*testsupport::find(w.root, name));
    testsupport::settle(30);
    testsupport::setButton(1, true);
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return keyTexts().size() >= sent + records; }, 3000));
  };
  auto release = [&](size_t records) {
    testsupport::setButton(1, false);
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return keyTexts().size() >= sent + records; }, 3000));
  };
  // A key's look on screen, beside its label.
  auto look = [&](const char* name) {
    auto* k = testsupport::find(w.root, name);
    return testsupport::ScreenGrab(k->gobj()).at(5, k->get_allocated_height() / 2);
  };
  auto looks = [&](const char* name, testsupport::Rgb want) {
    return toolkit::runLoopUntil([&] { return testsupport::near(look(name), want, 6); }, 3000);
  };
  const testsupport::Rgb face{0x46, 0x46, 0x4c}, hovered{0x56, 0x56, 0x5e}, held{0x6a, 0x6a, 0x74};
  press("osk-key-64", 1);
  EXPECT_TRUE(looks("osk-key-64", held)) << testsupport::text(look("osk-key-64"));
  release(2);
  EXPECT_TRUE(looks("osk-key-64", hovered)) << testsupport::text(look("osk-key-64"));
  press("osk-key-65", 3);
  EXPECT_TRUE(looks("osk-key-64", face)) << testsupport::text(look("osk-key-64"));
  testsupport::movePointerTo(*testsupport::find(w.root, "osk-key-72"));
  testsupport::settle(30);
  EXPECT_TRUE(looks("osk-key-65", held)) << testsupport::text(look("osk-key-65"));
  release(4);
  EXPECT_TRUE(looks("osk-key-65", face)) << testsupport::text(look("osk-key-65"));
  EXPECT_TRUE(looks("osk-key-72", hovered)) << testsupport::text(look("osk-key-72"));
  testsupport::settle(300);
  all = keyTexts();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(sent), all.end()),
            (std::vector<std::string>{key(true, 'd'), key(false, 'd'), key(true, 'e'), key(false, 'e')}));

  // A grab elsewhere while the pointer holds a key (a modal part of the
  // window) lets the key go, once, and draws it let go.
  sent = keyTexts().size();
  press("osk-key-67", 1);
  auto* elsewhere = testsupport::find(w.root, "video-container");
  ASSERT_NE(elsewhere, nullptr);
  elsewhere->add_modal_grab();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return keyTexts().size() >= sent + 2; }, 3000));
  EXPECT_TRUE(looks("osk-key-67", face)) << testsupport::text(look("osk-key-67"));
  testsupport::setButton(1, false);
  testsupport::settle(200);
  elsewhere->remove_modal_grab();
  all = keyTexts();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(sent), all.end()),
            (std::vector<std::string>{key(true, 'g'), key(false, 'g')}));

  // Hiding keeps a held Ctrl held; it shows again highlighted.
  w.click("osk-mode-letters");
  testsupport::settle(150);
  w.click("osk-ctrl");
  w.click("osk-hide");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("soft-keyboard"); }, 2000));
  EXPECT_FALSE(w.state()._virtualKeyboardVisible.value());
  w.state()._virtualKeyboardVisible.setValue(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("osk-ctrl"); }, 2000));
  EXPECT_TRUE(ctrlLatched());
  EXPECT_EQ(keyTexts().back(), key(true, 0xffe3));

  // Readiness lost while the pointer holds a key: the keyboard goes, and the
  // key with it; a click once the keyboard is back releases nothing.
  sent = keyTexts().size();
  press("osk-key-66", 1);
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("soft-keyboard"); }, 5000));
  testsupport::setButton(1, false);
  testsupport::settle(100);
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/open", nlohmann::json::object());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.state()._isFullyReady && w.visible("osk-key-61"); }, 10000));
  testsupport::clickAt(w.root, 40, kHeight / 3);
  testsupport::settle(300);
  all = keyTexts();
  for (auto i = all.begin() + static_cast<long>(sent) + 1; i != all.end(); ++i)
    EXPECT_NE(*i, key(false, 'f')) << "a release no key was held for";
}

// Shown while opened and SPICE is ready, placed once, closed by its button.
TEST_F(DevserverTest, TheSecureKeyboardOpensCentredAndClosesItself) {
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  EXPECT_FALSE(w.visible("secure-keyboard"));
  w.state()._showSecureKeyboard = true;
  w.page->content().rebuildView();
  toolkit::runLoopFor(200);
  EXPECT_FALSE(w.visible("secure-keyboard")) << "not without SPICE";
  w.state()._isUsbReady = true;
  w.page->content().rebuildView();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("sk-key-1e"); }, 3000));
  testsupport::settle(300);
  auto& panel = *testsupport::find(w.root, "secure-keyboard");
  int px = 0, py = 0;
  panel.translate_coordinates(w.root, 0, 0, px, py);
  EXPECT_EQ(px, (kWidth - 520) / 2);
  EXPECT_EQ(py, kHeight - 280 - 120);
  EXPECT_EQ(panel.get_allocated_width(), 520);
  w.screenshot("secure-keyboard-letters-en");
  // Dragged by its header; taps on keys still act.
  {
    auto* title = testsupport::find(w.root, "sk-title");
    ASSERT_NE(title, nullptr);
    int tx = 0, ty = 0;
    title->translate_coordinates(w.root, 0, 0, tx, ty);
    int ox = 0, oy = 0;
    w.window.get_window()->get_origin(ox, oy);
    Display* d = testsupport::inputXDisplay();
    XTestFakeMotionEvent(d, -1, ox + tx + 5, oy + ty + 5, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    testsupport::settle(60);
    for (int i = 1; i <= 5; ++i) {
      XTestFakeMotionEvent(d, -1, ox + tx + 5 - 20 * i, oy + ty + 5 - 10 * i, CurrentTime);
      XSync(d, False);
      testsupport::settle(40);
    }
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    testsupport::settle(200);
    int nx = 0, ny = 0;
    panel.translate_coordinates(w.root, 0, 0, nx, ny);
    EXPECT_EQ(nx, px - 100);
    EXPECT_EQ(ny, py - 50);
  }
  w.click("sk-caps");
  EXPECT_EQ(testsupport::named<Gtk::Button>(w.root, "sk-key-1e").get_label(), "A");
  w.click("sk-mode-function");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("sk-key-e047"); }, 2000));
  w.screenshot("secure-keyboard-function-en");
  w.click("sk-close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("secure-keyboard"); }, 2000));
  EXPECT_FALSE(w.state()._showSecureKeyboard);
  // Opened again: afresh, letters and no Caps.
  w.state()._showSecureKeyboard = true;
  w.page->content().rebuildView();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("sk-key-1e"); }, 3000));
  EXPECT_EQ(testsupport::named<Gtk::Button>(w.root, "sk-key-1e").get_label(), "a");
}

// Right to left: the statistics window at the top left, the secure
// keyboard still centred, the soft keyboard at the bottom centre; the
// panels' headers and toolbars mirror, the keys do not.
TEST_F(DevserverTest, InArabicTheOverlaysLayOutRightToLeft) {
  Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_RTL);
  {
    PageWindow w("ar");
    ASSERT_TRUE(w.waitLive());
    w.state()._toggleStatsWindow();
    w.state()._showSecureKeyboard = true;
    w.state()._isUsbReady = true;
    w.state()._virtualKeyboardVisible.setValue(true);
    w.page->content().rebuildView();
    ASSERT_TRUE(toolkit::runLoopUntil(
        [&] { return w.visible("stats-row-6") && w.visible("sk-key-1e") && w.visible("osk-key-61"); }, 20000));
    testsupport::settle(300);
    auto origin = [&](const char* name) {
      int x = 0, y = 0;
      testsupport::find(w.root, name)->translate_coordinates(w.root, 0, 0, x, y);
      return std::make_pair(x, y);
    };
    EXPECT_EQ(origin("stats-window"), std::make_pair(20, 80));
    EXPECT_EQ(origin("secure-keyboard"), std::make_pair((kWidth - 520) / 2, kHeight - 400));
    auto [a, b] = origin("osk-key-31");
    auto [c, d] = origin("osk-key-30");
    EXPECT_LT(a, c) << "the keys keep a keyboard's order";
    EXPECT_EQ(b, d);
    w.screenshot("all-ar");
  }
  Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
}

INSTANTIATE_TEST_SUITE_P(Languages, Overlays, testing::Values("en", "zh"));

// Screenshots over the live picture at the two sizes, to be looked at.
struct Shot {
  const char* lang;
  int width, height;
};
class OverlayShots : public DevserverTest, public testing::WithParamInterface<Shot> {};

TEST_P(OverlayShots, KeyboardsAndStatisticsOverTheLivePicture) {
  const auto p = GetParam();
  const std::string tag = std::string(p.lang) + "-" + std::to_string(p.width) + "x" + std::to_string(p.height);
  PageWindow w(p.lang, p.width, p.height);
  ASSERT_TRUE(w.waitLive());
  w.state()._toggleStatsWindow();
  w.state()._virtualKeyboardVisible.setValue(true);
  // The figures come with the first statistics answer, which a sanitized
  // pipeline on a loaded machine has been seen to give only after 20 s.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("stats-row-6") && w.visible("osk-key-61"); }, 60000));
  auto& keyboard = *testsupport::find(w.root, "soft-keyboard");
  testsupport::settle(300);
  EXPECT_NEAR(keyboard.get_allocated_width(), p.width * 0.6, 2);
  w.screenshot("stats-soft-keyboard-" + tag);
  w.state()._virtualKeyboardVisible.setValue(false);
  w.state()._showSecureKeyboard = true;
  w.state()._isUsbReady = true;
  w.page->content().rebuildView();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("sk-key-1e") && !w.visible("soft-keyboard"); }, 3000));
  testsupport::settle(300);
  w.click("sk-mode-numbers");
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.visible("sk-key-33"); }, 2000)) << "the numbers layout";
  w.screenshot("secure-keyboard-numbers-" + tag);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverlayShots,
                         testing::Values(Shot{"en", 1920, 1080}, Shot{"zh", 1920, 1080}, Shot{"en", 1024, 768},
                                         Shot{"zh", 1024, 768}),
                         [](const testing::TestParamInfo<Shot>& i) {
                           return std::string(i.param.lang) + "_" + std::to_string(i.param.width);
                         });

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingInputTests(argc, argv); }
