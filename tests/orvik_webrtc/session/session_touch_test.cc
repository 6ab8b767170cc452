// Touch on the session page, against the devserver. Xvfb has no touch
// device and XTest cannot make touch events, so fingers enter as GDK touch
// events handed to GTK's own event path over the real video view; what the
// devserver records is compared with the touch and mouse texts of the data
// channel.

#include <gtest/gtest.h>
#include <toolkit/main_loop.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "support/devserver_session.h"
#include "support/session_page_window.h"
#include "support/stream_test_support.h"
#include "xtest_input.h"

// X11 last: its macros clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

constexpr int kWidth = 1280, kHeight = 720;

// The input texts the devserver received on the data channel that begin
// with prefix, without their time (the last member of a touch text).
std::vector<std::string> recorded(const std::string& prefix) {
  std::vector<std::string> out;
  nlohmann::json reply = devserver().ctl("GET", "/control/streaming/messages?channel=data");
  for (const auto& m : reply["messages"]) {
    auto j = nlohmann::json::parse(m.value("text", ""), nullptr, false);
    if (!j.is_object() || j.value("type", "") != "input") continue;
    std::string d = j.value("data", "");
    if (d.rfind(prefix, 0) != 0) continue;
    if (prefix == "touch,") d = d.substr(0, d.rfind(','));
    out.push_back(d);
  }
  return out;
}

// The page as the launcher shows it, and fingers on its video view.
struct TouchPage {
  TouchPage() : w("en", devserverParams(), kWidth, kHeight, "session-touch") {}
  ReruvozovidRemotePageContentState& state() { return w.state(); }
  bool waitLive() { return w.waitLive(); }

  // A point of the shown picture, as fractions of it, in the view's pixels
  // (the picture is fitted into the view and centred).
  std::pair<double, double> at(double fx, double fy) {
    double boxW = w.video().get_allocated_width(), boxH = w.video().get_allocated_height();
    double frameW = state().videoRenderer().videoWidth(), frameH = state().videoRenderer().videoHeight();
    double scale = std::min(boxW / frameW, boxH / frameH);
    double offX = (boxW - frameW * scale) / 2, offY = (boxH - frameH * scale) / 2;
    return {offX + fx * frameW * scale, offY + fy * frameH * scale};
  }

  // One touch event on the view's own window, through GTK's event path.
  void touch(GdkEventType type, int finger, double fx, double fy) {
    auto [x, y] = at(fx, fy);
    GdkWindow* win = w.video().get_window()->gobj();
    GdkEvent* e = gdk_event_new(type);
    e->touch.window = GDK_WINDOW(g_object_ref(win));
    e->touch.send_event = FALSE;
    e->touch.time = GDK_CURRENT_TIME;
    e->touch.x = x;
    e->touch.y = y;
    int ox = 0, oy = 0;
    gdk_window_get_origin(win, &ox, &oy);
    e->touch.x_root = ox + x;
    e->touch.y_root = oy + y;
    e->touch.sequence = reinterpret_cast<GdkEventSequence*>(GSIZE_TO_POINTER(finger));
    e->touch.emulating_pointer = FALSE;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(win));
    gdk_event_set_device(e, gdk_seat_get_pointer(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }

  SessionPageWindow w;
};

TEST(TouchDevice, XvfbOffersNoTouchDeviceForXTestToDrive) {
  Display* d = testsupport::inputXDisplay();
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &opcode, &event, &error));
  int major = 2, minor = 2;
  ASSERT_EQ(XIQueryVersion(d, &major, &minor), Success);
  int count = 0;
  bool touchDevice = false;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i)
    for (int c = 0; c < devices[i].num_classes; ++c)
      if (devices[i].classes[c]->type == XITouchClass) touchDevice = true;
  XIFreeDeviceInfo(devices);
  // XTest has no request for touch events on any X server; a server with a
  // touch device would need a driver (uinput) to feed it, which Xvfb loads none of.
  GTEST_SKIP() << "XInput " << major << "." << minor << " on this X server, touch device: "
               << (touchDevice ? "yes" : "none") << "; XTest cannot make touch events, so touch is covered by the "
               << "GDK touch events of the tests below";
}

using SessionTouch = DevserverTest;

TEST_F(SessionTouch, InTouchModeFingersBecomeNormalisedTouchesWithTheLowestFreeIds) {
  TouchPage w;
  ASSERT_TRUE(w.waitLive());
  w.state()._toggleTouchMode();
  ASSERT_TRUE(w.state()._isTouchMode);
  devserver().ctl("DELETE", "/control/streaming/messages");

  w.touch(GDK_TOUCH_BEGIN, 1, 0.25, 0.25);
  w.touch(GDK_TOUCH_BEGIN, 2, 0.5, 0.5);
  w.touch(GDK_TOUCH_UPDATE, 1, 0.75, 0.25);
  w.touch(GDK_TOUCH_END, 1, 0.75, 0.25);
  // The lifted finger's id is the lowest free one again.
  w.touch(GDK_TOUCH_BEGIN, 3, 1.0, 1.0);
  w.touch(GDK_TOUCH_CANCEL, 2, 0.5, 0.5);
  w.touch(GDK_TOUCH_END, 3, 1.0, 1.0);

  const std::vector<std::string> want = {
      "touch,down,0,0.2500,0.2500,0.500", "touch,down,1,0.5000,0.5000,0.500", "touch,move,0,0.7500,0.2500,0.500",
      "touch,up,0,0.7500,0.2500,0.500",   "touch,down,0,1.0000,1.0000,0.500", "touch,up,1,0.5000,0.5000,0.500",
      "touch,up,0,1.0000,1.0000,0.500"};
  std::vector<std::string> got;
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return (got = recorded("touch,")).size() >= want.size(); }, 5000));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(recorded("m,").empty()) << "touch mode sends no mouse events";
}

TEST_F(SessionTouch, WithTouchModeOffOneFingerIsTheLeftButtonAndASecondSendsNothing) {
  TouchPage w;
  ASSERT_TRUE(w.waitLive());
  ASSERT_FALSE(w.state()._isTouchMode);
  const int frameW = w.state().videoRenderer().videoWidth(), frameH = w.state().videoRenderer().videoHeight();
  devserver().ctl("DELETE", "/control/streaming/messages");

  w.touch(GDK_TOUCH_BEGIN, 1, 0.5, 0.5);
  w.touch(GDK_TOUCH_UPDATE, 1, 0.75, 0.5);
  w.touch(GDK_TOUCH_BEGIN, 2, 0.25, 0.25);
  w.touch(GDK_TOUCH_UPDATE, 1, 0.5, 0.25);  // two fingers down: no move
  w.touch(GDK_TOUCH_END, 2, 0.25, 0.25);
  w.touch(GDK_TOUCH_END, 1, 0.5, 0.25);

  auto m = [&](double fx, double fy, int buttons) {
    return "m," + std::to_string(static_cast<int>(fx * frameW)) + "," + std::to_string(static_cast<int>(fy * frameH)) +
           "," + std::to_string(buttons) + ",0";
  };
  // Each finger's down is a press where it lands; the first lift already
  // reports no button held, so the release goes with it.
  const std::vector<std::string> want = {m(0.5, 0.5, 1), m(0.75, 0.5, 1), m(0.25, 0.25, 1), m(0.25, 0.25, 0),
                                         m(0.5, 0.25, 0)};
  std::vector<std::string> got;
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return (got = recorded("m,")).size() >= want.size(); }, 5000));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(recorded("touch,").empty());
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingInputTests(argc, argv); }
