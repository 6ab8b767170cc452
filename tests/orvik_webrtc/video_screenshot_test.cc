// The devserver's test picture as a user sees it: the engine logs in over
// WSS and answers the devserver's offer, the plug-in's video renderer shows
// the stream in a top-level window on a private X server, and the picture is
// read back from the X server itself. Its colour bars must be there, in
// their colours, where the renderer's layout puts them: as large as fits,
// aspect ratio kept, centred on black.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/services/streaming_platform.h"
#include "screen_grab.h"
#include "support/devserver_session.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;
using testsupport::Rgb;
using testsupport::ScreenGrab;

namespace {

constexpr Rgb kWhite{255, 255, 255}, kYellow{255, 255, 0}, kCyan{0, 255, 255}, kGreen{0, 255, 0},
    kMagenta{255, 0, 255}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kBlack{0, 0, 0};

// The picture goes through 4:2:0 H.264 and two colour conversions (to
// limited-range YUV before the encoder, to RGB after the decoder): flat bars
// come back a few levels off (under 8 here). This leaves room for a harder
// pressed encoder, while the two sides disagreeing on the colour matrix
// (green and magenta 39 off) still fails.
constexpr int kTolerance = 24;
// Cairo paints the letterbox bands with exact black.
constexpr int kBandTolerance = 8;

// A point of the picture, in the picture's own pixels, and what it shows.
struct Probe {
  std::string what;
  double x, y;
  Rgb want;
};

// videotestsrc's "smpte" pattern: seven bars over the top two thirds, bar i
// starting at i * width / 7; below them, down to three quarters, a strip of
// the same widths; then a row whose second sixth is white and whose fourth
// is black (the rest is PLUGE and noise, left alone).
std::vector<Probe> smpteProbes(int w, int h) {
  const Rgb bars[7] = {kWhite, kYellow, kCyan, kGreen, kMagenta, kRed, kBlue};
  const Rgb strip[7] = {kBlue, kBlack, kMagenta, kBlack, kCyan, kBlack, kWhite};
  const char* names[7] = {"white", "yellow", "cyan", "green", "magenta", "red", "blue"};
  auto left = [&](int i) { return static_cast<double>(i * w / 7); };
  auto centre = [&](int i) { return (left(i) + left(i + 1)) / 2; };
  const double barsEnd = 2 * h / 3, stripEnd = 3 * h / 4;
  // Far enough from an edge for chroma subsampling and scaling to have
  // settled, near enough that a picture placed a few pixels off shows.
  const double m = 6;
  std::vector<Probe> p;
  for (int i = 0; i < 7; ++i) p.push_back({std::string(names[i]) + " bar", centre(i), barsEnd / 2, bars[i]});
  for (int i = 0; i < 7; ++i) p.push_back({"strip under " + std::string(names[i]), centre(i), (barsEnd + stripEnd) / 2, strip[i]});
  for (int i = 1; i < 7; ++i) {
    p.push_back({"just left of the " + std::string(names[i]) + " bar", left(i) - m, barsEnd / 2, bars[i - 1]});
    p.push_back({"just inside the " + std::string(names[i]) + " bar", left(i) + m, barsEnd / 2, bars[i]});
  }
  p.push_back({"top left corner", m, m, kWhite});
  p.push_back({"top right corner", w - m, m, kBlue});
  p.push_back({"foot of the yellow bar", centre(1), barsEnd - m, kYellow});
  p.push_back({"under the yellow bar", centre(1), barsEnd + m, kBlack});
  p.push_back({"bottom row, white", w / 4.0, (stripEnd + h) / 2, kWhite});
  p.push_back({"bottom edge, white", w / 4.0, h - m, kWhite});
  p.push_back({"bottom row, black", 7 * w / 12.0, (stripEnd + h) / 2, kBlack});
  return p;
}

// Where the renderer puts a w x h picture in a W x H widget.
struct Placement {
  double x0, y0, scale;
  int width, height;
  double x1() const { return x0 + width * scale; }
  double y1() const { return y0 + height * scale; }
};

Placement place(int W, int H, int w, int h) {
  double scale = std::min(static_cast<double>(W) / w, static_cast<double>(H) / h);
  return {(W - w * scale) / 2, (H - h * scale) / 2, scale, w, h};
}

// Everything wrong with the grab, "" when nothing is.
std::string faults(const ScreenGrab& shot, const Placement& at, const std::vector<Probe>& probes) {
  std::string out;
  for (const auto& p : probes) {
    int x = static_cast<int>(std::lround(at.x0 + p.x * at.scale));
    int y = static_cast<int>(std::lround(at.y0 + p.y * at.scale));
    if (auto r = testsupport::near(shot.at(x, y), p.want, kTolerance); !r)
      out += "  " + p.what + " at (" + std::to_string(x) + "," + std::to_string(y) + "): " + r.message() + "\n";
  }
  // The bands the picture leaves free are black, all of them: two pixels
  // next to the picture are left to the scaler's blend.
  int stray = 0;
  std::string first;
  int darkInside = 0, inside = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      bool in = x >= at.x0 - 2 && x < at.x1() + 2 && y >= at.y0 - 2 && y < at.y1() + 2;
      bool wellIn = x >= at.x0 + 2 && x < at.x1() - 2 && y >= at.y0 + 2 && y < at.y1() - 2;
      Rgb c = shot.at(x, y);
      if (!in && !testsupport::near(c, kBlack, kBandTolerance)) {
        if (!stray++) first = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + testsupport::text(c);
      } else if (wellIn && x % 3 == 0 && y % 3 == 0) {
        ++inside;
        darkInside += std::max({c.r, c.g, c.b}) < 40;
      }
    }
  if (stray) out += "  " + std::to_string(stray) + " pixels outside the picture are not black, first " + first + "\n";
  // A black or missing frame: the pattern's own black is about a tenth.
  if (inside == 0 || darkInside * 4 > inside)
    out += "  " + std::to_string(darkInside) + " of " + std::to_string(inside) + " sampled pixels of the picture are black\n";
  return out;
}

gboolean countDraw(GtkWidget*, cairo_t*, gpointer draws) {
  ++*static_cast<int*>(draws);
  return FALSE;
}

using VideoOnScreen = DevserverTest;

struct Shape {
  const char* name;
  int width, height;
};

TEST_F(VideoOnScreen, TheDevserversTestPictureShowsInItsColoursCentredOnBlack) {
  auto video = devserver().ctl("GET", "/control/streaming/settings")["settings"]["video"];
  ASSERT_EQ(video["pattern"], "smpte") << "the checks below know the SMPTE bars only";
  const int w = video["width"], h = video["height"];

  // The renderer from the factory the engine uses, fed the provider's
  // remote stream as soon as there is one, as the session screen does.
  auto renderer = StreamingPlatform::peerConnectionFactory()->createVideoRenderer();
  {
    auto init = renderer->initialize();
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return init.ready(); }, 5000));
  }
  Gtk::Window window;
  window.set_decorated(false);
  window.set_default_size(1000, 450);
  window.add(renderer->widget());
  window.move(0, 0);
  window.show_all();

  DevserverSession s;
  auto attach = [&] {
    if (s.provider.remoteStream && !renderer->srcObject()) renderer->setSrcObject(s.provider.remoteStream);
  };
  auto watch = s.provider.addListener(attach);
  ASSERT_EQ(s.connect(), "");
  ASSERT_TRUE(s.waitReady(30000)) << "data channel open and remote stream there";
  attach();

  // Frames flow before anything is judged: the first one sizes the picture.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return renderer->videoWidth() > 0; }, 30000)) << "no frame reached the screen";
  EXPECT_EQ(renderer->videoWidth(), w);
  EXPECT_EQ(renderer->videoHeight(), h);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.framesDecoded() >= 30; }, 30000))
      << "decoded frames: " << s.framesDecoded();

  GtkWidget* view = renderer->widget().gobj();
  GtkWidget* picture = gtk_bin_get_child(GTK_BIN(view));
  ASSERT_NE(picture, nullptr);
  int draws = 0;
  gulong drawn = g_signal_connect_after(picture, "draw", G_CALLBACK(countDraw), &draws);

  const auto probes = smpteProbes(w, h);
  for (Shape shape : {Shape{"wider than the picture: black left and right", 1000, 450},
                      Shape{"taller than the picture: black above and below", 800, 700}}) {
    SCOPED_TRACE(shape.name);
    window.resize(shape.width, shape.height);
    ASSERT_TRUE(toolkit::runLoopUntil(
        [&] {
          return gtk_widget_get_allocated_width(view) == shape.width &&
                 gtk_widget_get_allocated_height(view) == shape.height;
        },
        10000))
        << "the view is " << gtk_widget_get_allocated_width(view) << " x " << gtk_widget_get_allocated_height(view);
    const Placement at = place(shape.width, shape.height, w, h);

    // Judged on frames drawn at the new size. A frame hurt by a packet lost
    // on a loaded machine heals at the next key frame (one a second), so
    // the grab is taken again after fresh draws until it holds or time is up.
    std::string found = "(no grab taken)";
    double deadline = nowMs() + 30000;
    while (!found.empty() && nowMs() < deadline) {
      int seen = draws;
      if (!toolkit::runLoopUntil([&] { return draws >= seen + 2; }, static_cast<int>(deadline - nowMs()))) break;
      ScreenGrab shot(view);
      ASSERT_TRUE(shot.ok()) << "XGetImage failed";
      ASSERT_EQ(shot.width(), shape.width);
      found = faults(shot, at, probes);
    }
    if (!found.empty()) {
      std::string path = testing::TempDir() + "orvik-video-screenshot-" + std::to_string(shape.width) + "x" +
                         std::to_string(shape.height) + ".ppm";
      if (ScreenGrab(view).savePpm(path)) found += "  the screen as it is now: " + path + "\n";
    }
    EXPECT_TRUE(found.empty()) << "after " << draws << " draws:\n" << found;
  }

  g_signal_handler_disconnect(picture, drawn);
  renderer->setSrcObject(nullptr);
  auto gone = renderer->dispose();
  toolkit::runLoopUntil([&] { return gone.ready(); }, 5000);
  window.remove();
  EXPECT_TRUE(s.errors.empty());
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingTests(argc, argv); }
