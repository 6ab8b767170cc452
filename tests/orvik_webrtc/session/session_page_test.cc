// The session page as a user sees and drives it, on a private X server
// against the devserver: the connecting, failed, preparing and live views
// (screenshots in English and Chinese), the devserver's picture in its
// colours with the drawn remote cursor over it, keys typed through XTest
// reaching the server as keysyms with their lock states, the mouse, and a
// dialog with its buttons.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtkmm/clipboard.h>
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
#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "screen_grab.h"
#include "support/devserver_session.h"
#include "support/session_page_window.h"
#include "support/stream_test_support.h"
#include "widget_tree.h"
#include "xtest_input.h"

// X11 last: its macros clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace orvik_webrtc;
using namespace streamtest;
using testsupport::Rgb;

namespace {

// The default window size of each page here. The tests don't assume the picture fills it: the
// layout decides how much the video box gets, so they read its allocation.
constexpr int kWidth = 1280, kHeight = 720;

// Returns the texts in the order the server lists them. An entry without a text becomes an empty
// string, which the callers' JSON parsing then skips. The log keeps growing, so a test that
// compares whole lists first empties it with a DELETE.
std::vector<std::string> recordedTexts(const std::string& channel) {
  std::vector<std::string> out;
  nlohmann::json reply = devserver().ctl("GET", "/control/streaming/messages?channel=" + channel);
  for (const auto& m : reply["messages"]) out.push_back(m.value("text", ""));
  return out;
}

// The keyboard part of the recorded input: "kd,<keysym>,<caps>,<num>"
// without the time.
std::vector<std::string> recordedKeys() {
  std::vector<std::string> out;
  for (const auto& t : recordedTexts("data")) {
    // With exceptions off, a text that isn't JSON parses to a discarded value; is_object() is
    // false for it and the loop moves on.
    auto m = nlohmann::json::parse(t, nullptr, false);
    if (!m.is_object() || m.value("type", "") != "input") continue;
    std::string d = m.value("data", "");
    if (d.rfind("kd,", 0) != 0 && d.rfind("ku,", 0) != 0) continue;
    // Cuts out the third field, the time, which differs from run to run. For "kd,97,5120,0,0" the
    // commas found are at 2, 5 and 10: the parts "kd,97" and ",0,0" join to "kd,97,0,0". The text
    // must have its third comma, since substr throws on npos.
    auto a = d.find(','), b = d.find(',', a + 1), c = d.find(',', b + 1);
    out.push_back(d.substr(0, b) + d.substr(c));
  }
  return out;
}

// Unlike the keys, a mouse text carries no time, so it is kept whole and compared as it stands.
std::vector<std::string> recordedMice() {
  std::vector<std::string> out;
  for (const auto& t : recordedTexts("data")) {
    auto m = nlohmann::json::parse(t, nullptr, false);
    if (m.is_object() && m.value("type", "") == "input" && m.value("data", "").rfind("m,", 0) == 0)
      out.push_back(m.value("data", ""));
  }
  return out;
}

// The pointer to a point of widget, as a user moves it.
void moveTo(Gtk::Widget& widget, int x, int y) {
  // XTest takes root window coordinates. The point goes from the widget to its toplevel, then the
  // origin of the toplevel's window on the screen is added. The window must be realized, or there
  // is no window to ask. Screen -1 means the one the pointer is on.
  auto* top = widget.get_toplevel();
  int tx = 0, ty = 0;
  widget.translate_coordinates(*top, x, y, tx, ty);
  int ox = 0, oy = 0;
  top->get_window()->get_origin(ox, oy);
  Display* d = testsupport::inputXDisplay();
  XTestFakeMotionEvent(d, -1, ox + tx, oy + ty, CurrentTime);
  // Returns once the X server has processed the motion; the page still has to read the event from
  // its own connection, hence the wait after it.
  XSync(d, False);
  testsupport::settle(60);
}

struct PageWindow : SessionPageWindow {
  // The default argument is evaluated at each construction, so each window gets parameters made
  // afresh for the devserver.
  explicit PageWindow(const std::string& language, ReruvozovidRemotePageParams params = devserverParams())
      : SessionPageWindow(language, std::move(params), kWidth, kHeight, "session") {}
};

// The parameter is the language code: it sets the page's language, picks the expected texts and
// keeps the screenshot names apart.
class SessionPage : public DevserverTest, public testing::WithParamInterface<std::string> {};

// Each view has a block of its own: the server's behaviour is set first, as the page meets it
// while connecting, and the window is gone at the closing brace, before the reset that clears the
// way for the next view.
TEST_P(SessionPage, ConnectingFailedPreparingAndLiveViews) {
  const std::string lang = GetParam();
  {
    devserver().ctl("POST", "/control/streaming/login", nlohmann::json{{"action", "silent"}});
    PageWindow w(lang);
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("session-status") && w.visible("renderer-progress") == false; },
                                      10000));
    auto* text = dynamic_cast<Gtk::Label*>(testsupport::find(w.root, "status-text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->get_text(), lang == "zh" ? "正在连接..." : "Connecting...");
    w.screenshot("connecting-" + lang);
  }
  devserver().ctl("POST", "/control/streaming/reset");
  {
    devserver().ctl("POST", "/control/streaming/login", nlohmann::json{{"action", "refuse"}, {"error", "Invalid username or password"}});
    PageWindow w(lang);
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("status-error"); }, 15000));
    auto* text = dynamic_cast<Gtk::Label*>(testsupport::find(w.root, "status-text"));
    EXPECT_EQ(text->get_text(), lang == "zh" ? "连接失败" : "Connection Failed");
    EXPECT_TRUE(w.visible("session-exit"));
    w.screenshot("failed-" + lang);
  }
  devserver().ctl("POST", "/control/streaming/reset");
  {
    devserver().ctl("POST", "/control/streaming/session", nlohmann::json{{"action", "no_data_channel"}});
    PageWindow w(lang);
    // With no data channel the page can't become fully ready, so the overlay stays up to be looked
    // at. Waiting for a video width as well means the picture's size is known, and the status line
    // must then tick the video and show the channel as pending.
    ASSERT_TRUE(toolkit::runLoopUntil(
        [&] { return w.state()._isVideoReady && w.visible("preparing-overlay") && w.state().videoRenderer().videoWidth() > 0; },
        30000));
    auto* status = dynamic_cast<Gtk::Label*>(testsupport::find(w.root, "preparing-status"));
    EXPECT_EQ(status->get_text(), lang == "zh" ? "视频流: ✅  数据通道: ⏳" : "Video Stream: ✅  Data Channel: ⏳");
    // Keeps the main loop turning so that the page can draw before it is captured.
    toolkit::runLoopFor(500);
    w.screenshot("preparing-" + lang);
  }
  devserver().ctl("POST", "/control/streaming/reset");
  {
    PageWindow w(lang);
    ASSERT_TRUE(w.waitLive());
    toolkit::runLoopFor(800);
    w.screenshot("live-" + lang);
  }
}

TEST_P(SessionPage, TheServerErrorDialogShowsItsTextAndCode) {
  const std::string lang = GetParam();
  PageWindow w(lang);
  ASSERT_TRUE(w.waitLive());
  devserver().ctl("POST", "/control/streaming/sessions/current/send",
                  nlohmann::json{{"message", {{"type", "error"}, {"message", "desktop is gone"}, {"code", "E42"}}}});
  auto host = toolkit::ModalHost::of(w.root);
  // The message comes over a socket the page reads in this same main loop, so the loop has to run
  // for the dialog to appear.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return host->dialogCount() == 1; }, 5000));
  auto* title = dynamic_cast<Gtk::Label*>(testsupport::find(*host->topDialog(), "dialog-title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->get_text(), lang == "zh" ? "服务器错误" : "Server Error");
  EXPECT_NE(testsupport::find(*host->topDialog(), "dialog-exit"), nullptr);
  // A server error leaves no choice: the dialog offers Exit but no Continue, unlike the data
  // channel's dialog.
  EXPECT_EQ(testsupport::find(*host->topDialog(), "dialog-continue"), nullptr);
  w.screenshot("dialog-server-error-" + lang);
}

TEST_P(SessionPage, TheDataChannelAndLinkLossDialogsOfferContinueAndExit) {
  const std::string lang = GetParam();
  PageWindow w(lang);
  ASSERT_TRUE(w.waitLive());
  auto host = toolkit::ModalHost::of(w.root);
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return host->dialogCount() == 1; }, 5000));
  // Looks the label up at every call because the test goes through two dialogs. It dereferences
  // the topmost one, so call it only after a wait has seen a dialog open.
  auto title = [&] { return dynamic_cast<Gtk::Label*>(testsupport::find(*host->topDialog(), "dialog-title"))->get_text(); };
  EXPECT_EQ(title(), lang == "zh" ? "数据通道已断开" : "Data Channel Disconnected");
  EXPECT_NE(testsupport::find(*host->topDialog(), "dialog-continue"), nullptr);
  w.screenshot("dialog-data-channel-" + lang);
  // Continue closes it; the session goes on underneath.
  testsupport::click(*testsupport::find(*host->topDialog(), "dialog-continue"));
  // The first dialog must be gone before the socket error is sent, or the next wait would be met
  // by it at once and the title read would be the old one.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return host->dialogCount() == 0; }, 3000));

  devserver().ctl("POST", "/control/streaming/sessions/current/socket-error");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return host->dialogCount() >= 1; }, 8000));
  EXPECT_EQ(title(), lang == "zh" ? "连接错误" : "Connection Error");
  w.screenshot("dialog-link-loss-" + lang);
}

INSTANTIATE_TEST_SUITE_P(Languages, SessionPage, testing::Values("en", "zh"));

// The devserver's SMPTE bars where the layout puts them, and the drawn
// cursor's black arrow over the white bar.
using LivePage = DevserverTest;

TEST_F(LivePage, ThePictureShowsInItsColoursWithTheDrawnCursorOverIt) {
  auto video = devserver().ctl("GET", "/control/streaming/settings")["settings"]["video"];
  // The colours probed below hold only for this pattern.
  ASSERT_EQ(video["pattern"], "smpte");
  const int fw = video["width"], fh = video["height"];
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  // Until the server has sent cursor data there is no arrow to probe for.
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return w.state()._streamProvider && w.state()._streamProvider->remoteCursor().hasReceivedData(); }, 10000));
  auto& box = w.video();
  const int bw = box.get_allocated_width(), bh = box.get_allocated_height();
  // The picture keeps its proportions and is centred, so the smaller ratio wins. A 1024x768 frame
  // in a 1280x720 box gives min(1.25, 0.9375) = 0.9375: the picture is 960x720, with x0 = 160 and
  // y0 = 0.
  double scale = std::min(static_cast<double>(bw) / fw, static_cast<double>(bh) / fh);
  double x0 = (bw - fw * scale) / 2, y0 = (bh - fh * scale) / 2;
  // Turns a point in frame pixels into one in the video box, which both moveTo and the screen grab
  // count from.
  auto at = [&](double fx, double fy) {
    return std::pair<int, int>{static_cast<int>(x0 + fx * scale), static_cast<int>(y0 + fy * scale)};
  };
  // Over the white bar (the first seventh), a third of the way down.
  auto [px, py] = at(fw / 14.0, fh / 6.0);
  moveTo(box, px, py);
  const Rgb white{255, 255, 255}, yellow{255, 255, 0}, blue{0, 0, 255}, black{0, 0, 0};
  std::string found = "(no grab)";
  double deadline = nowMs() + 20000;
  // Grabs again until one shot passes every check or 20 seconds are over, as picture and cursor
  // may still be on their way. The initial text makes the loop run at least once; clearing it for
  // each shot leaves only the last shot's mismatches to report.
  while (!found.empty() && nowMs() < deadline) {
    toolkit::runLoopFor(300);
    testsupport::ScreenGrab shot(box.gobj());
    found.clear();
    auto check = [&](const char* what, int x, int y, Rgb want, int tol) {
      if (auto r = testsupport::near(shot.at(x, y), want, tol); !r)
        found += std::string("  ") + what + " at (" + std::to_string(x) + "," + std::to_string(y) + "): " + r.message() + "\n";
    };
    // The middle of bar n of seven lies at (2n - 1) / 14 of the width: 3/14 is the second bar,
    // 13/14 the last.
    auto [yx, yy] = at(fw * 3 / 14.0, fh / 3.0);
    auto [bx, by] = at(fw * 13 / 14.0, fh / 3.0);
    check("yellow bar", yx, yy, yellow, 24);
    check("blue bar", bx, by, blue, 24);
    check("white bar beside the cursor", px + 20, py + 20, white, 24);
    // The arrow's tip is at the pointer; its black body just below.
    check("the drawn cursor's body", px + 3, py + 8, black, 40);
    // The margin is probed 2 pixels in, and only where it is wider than 4, so that the probe can't
    // land on the picture.
    if (x0 > 4) check("letter-box", 2, bh / 2, black, 8);
    if (y0 > 4) check("letter-box", bw / 2, 2, black, 8);
  }
  EXPECT_TRUE(found.empty()) << found;
  // The black pixels above must come from the page's own drawing, not from a system cursor.
  EXPECT_FALSE(w.state()._streamProvider->remoteCursor().usingSystemCursor());
  w.screenshot("live-cursor-en");
}

// Keys typed on the X server reach the server as keysyms with the lock
// states at each key; the hot-keys act and send nothing.
TEST_F(LivePage, TypedKeysReachTheServerWithTheirLockStates) {
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  Display* d = testsupport::inputXDisplay();
  testsupport::clickAt(w.video(), 40, 40);
  toolkit::runLoopFor(200);
  // Drops what the click and the start of the session sent, so that the list begins with the first
  // key typed.
  devserver().ctl("DELETE", "/control/streaming/messages");
  // Only the keycode is taken from the keysym; no modifier is added. The server gets what the key
  // means under the modifiers and locks held at that moment.
  auto tap = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
    testsupport::settle(40);
  };
  auto press = [&](KeySym sym) {
    tap(sym, true);
    tap(sym, false);
  };
  press(XK_a);
  tap(XK_Shift_L, true);
  // Under Shift the b key goes out as 66, "B", while the 1 key still goes out as 49, "1".
  press(XK_b);
  press(XK_1);
  tap(XK_Shift_L, false);
  press(XK_Caps_Lock);
  press(XK_c);
  press(XK_Caps_Lock);
  // Num Lock is on only around the keypad key, which then goes out as 65457, the digit and not
  // End. Return and the keys after it must report both locks off again.
  press(XK_Num_Lock);
  press(XK_KP_1);
  press(XK_Num_Lock);
  press(XK_Return);
  press(XK_F5);
  press(XK_semicolon);
  // A lock goes off when its key is released: that release still reports
  // it on. Ctrl + Shift + S hides the menu; only the modifiers and the S up
  // go out.
  tap(XK_Control_L, true);
  tap(XK_Shift_L, true);
  press(XK_s);
  tap(XK_Shift_L, false);
  tap(XK_Control_L, false);
  EXPECT_FALSE(w.state()._showMenu);
  // The lock fields show the state as each event arrives: Caps Lock going on is "0" at its press
  // and "1" at its release. The 32 key events typed give 31 entries, since the press of S is taken
  // by the hot-key and only its release, 83, is sent.
  std::vector<std::string> expected = {
      "kd,97,0,0",    "ku,97,0,0",    "kd,65505,0,0", "kd,66,0,0",    "ku,66,0,0",    "kd,49,0,0",
      "ku,49,0,0",    "ku,65505,0,0", "kd,65509,0,0", "ku,65509,1,0", "kd,67,1,0",    "ku,67,1,0",
      "kd,65509,1,0", "ku,65509,1,0", "kd,65407,0,0", "ku,65407,0,1", "kd,65457,0,1", "ku,65457,0,1",
      "kd,65407,0,1", "ku,65407,0,1", "kd,65293,0,0", "ku,65293,0,0", "kd,65474,0,0", "ku,65474,0,0",
      "kd,59,0,0",    "ku,59,0,0",    "kd,65507,0,0", "kd,65505,0,0", "ku,83,0,0",    "ku,65505,0,0",
      "ku,65507,0,0",
  };
  // The result isn't checked here: if entries are missing after 5 seconds, the comparison below
  // prints both lists.
  toolkit::runLoopUntil([&] { return recordedKeys().size() >= expected.size(); }, 5000);
  EXPECT_EQ(recordedKeys(), expected);
}

// Once ready, the session watches the local clipboard and sends its changes.
TEST_F(LivePage, ALocalClipboardChangeReachesTheServerOnceReady) {
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  // A change made before the watch starts could go unsent, so the text is set only after this.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.state()._clipboardSyncStarted; }, 5000));
  devserver().ctl("DELETE", "/control/streaming/messages");
  Gtk::Clipboard::get()->set_text("text copied on the client");
  // Asks the server anew at each call and returns the first clipboard message, or null while there
  // is none.
  auto sent = [&] {
    for (const auto& t : recordedTexts("session")) {
      auto m = nlohmann::json::parse(t, nullptr, false);
      if (m.is_object() && m.value("type", "") == "multi_clipboard_set") return m;
    }
    return nlohmann::json();
  };
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !sent().is_null(); }, 5000));
  auto m = sent();
  EXPECT_TRUE(m["clipboards"].is_object());
  EXPECT_TRUE(m["message_id"].is_string());
  EXPECT_TRUE(m["timestamp"].is_number_integer());
  const std::string text = "text copied on the client";
  // The content travels as an array of byte values, not as a string: "text" starts it as 116, 101,
  // 120, 116.
  EXPECT_EQ(m["clipboards"]["clipboards"][0]["content"], nlohmann::json(std::vector<int>(text.begin(), text.end())))
      << m.dump();
}

TEST_F(LivePage, MouseButtonsMovesAndTheWheelReachTheServerInFramePixels) {
  auto video = devserver().ctl("GET", "/control/streaming/settings")["settings"]["video"];
  const int fw = video["width"], fh = video["height"];
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  auto& box = w.video();
  const int bw = box.get_allocated_width(), bh = box.get_allocated_height();
  double scale = std::min(static_cast<double>(bw) / fw, static_cast<double>(bh) / fh);
  double x0 = (bw - fw * scale) / 2, y0 = (bh - fh * scale) / 2;
  Display* d = testsupport::inputXDisplay();
  // Parks the pointer elsewhere in the picture before the log is emptied, so that the next move is
  // a real motion and the first one recorded.
  moveTo(box, static_cast<int>(x0 + 100 * scale), static_cast<int>(y0 + 50 * scale));
  toolkit::runLoopFor(100);
  devserver().ctl("DELETE", "/control/streaming/messages");
  moveTo(box, static_cast<int>(x0 + 200 * scale), static_cast<int>(y0 + 100 * scale));
  // X button numbers: 1 is left, 3 is right, and a press of 5 is a wheel step down.
  auto button = [&](int b, bool down) {
    XTestFakeButtonEvent(d, b, down ? True : False, CurrentTime);
    XSync(d, False);
    testsupport::settle(40);
  };
  button(1, true);
  button(1, false);
  button(3, true);
  button(3, false);
  button(5, true);  // one notch down
  button(5, false);
  toolkit::runLoopUntil([&] { return recordedMice().size() >= 6; }, 5000);
  auto mice = recordedMice();
  // Maps a box coordinate back to a frame pixel, kept within the frame. Whole screen pixels cost
  // precision: with x0 = 160 and scale 0.9375, frame pixel 200 lies at 347.5, the pointer goes to
  // 347, and (347 - 160) / 0.9375 rounds to 199. So the expected position is computed, not written
  // as 200,100.
  auto sx = [&](double vx) { return std::to_string(std::clamp<long>(std::lround((std::round(vx) - x0) / scale), 0, fw - 1)); };
  auto sy = [&](double vy) { return std::to_string(std::clamp<long>(std::lround((std::round(vy) - y0) / scale), 0, fh - 1)); };
  std::string pos = sx(static_cast<int>(x0 + 200 * scale)) + "," + sy(static_cast<int>(y0 + 100 * scale));
  // After the position come the held buttons as a mask, 1 for left and 4 for right, and the wheel
  // step. The move and six button events give six texts: the release of the wheel button sends
  // none.
  std::vector<std::string> expected = {"m," + pos + ",0,0", "m," + pos + ",1,0", "m," + pos + ",0,0",
                                       "m," + pos + ",4,0", "m," + pos + ",0,0", "m," + pos + ",0,1"};
  EXPECT_EQ(mice, expected);
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingInputTests(argc, argv); }
