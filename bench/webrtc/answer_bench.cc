// Whole-session timings of the WebRTC plug-in against a bare webrtcbin
// answerer, both fed by the same loopback offerer (H.264 test picture, Opus
// tone, a data channel):
//   open   setRemoteDescription -> data channel open (as the client sees it)
//   frame  setRemoteDescription -> first decoded frame at the video sink
//   picture setRemoteDescription -> the source's colour on the X screen (a
//          frame decoded from a missed key frame shows grey, not the colour)
//   glass  colour change at the offerer's source -> that colour on the X
//          screen (needs the picture in a window; run under Xvfb)
// Each figure is the median of the runs (min and max beside it).
//
//   answer_bench [-n runs] [--gop frames] [--fps n] [--latency ms] [--drop | --no-drop]
//                [--glass toggles] [--jitter ms] [--loss percent] [--only orvik|bare]

#include <gst/gst.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>
#include <toolkit/task.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_offerer.h"
#include "webrtc/webrtc_plugin.h"

// Xlib last: its macros clash with gtkmm.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Milliseconds on the steady clock, so stamps taken on different threads can be subtracted and a
// wall clock adjustment cannot distort a figure. The stamps kept below start at 0, which stands
// for "not happened yet".
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Settings {
  int runs = 10;
  int gop = 30;
  int fps = 30;
  // Both defaults come from a default-constructed options object, so a run without the latency or
  // drop flags measures the plug-in as it behaves out of the box.
  unsigned latencyMs = webrtc::PeerConnectionOptions{}.latencyMs;
  bool dropOnLatency = webrtc::PeerConnectionOptions{}.dropOnLatency;
  int glassToggles = 0;
  int jitterMs = 0;
  double lossPercent = 0;
  // Empty runs both sides. main() only tests for "orvik" and "bare", so any other text also runs
  // both.
  std::string only;
};

// Samples in milliseconds. A stage that times out adds no sample, so the four vectors can differ
// in length.
struct Timings {
  std::vector<double> open, frame, picture, glass;
};

// Watches one screen pixel from a thread of its own and reports when it
// turns bright or dark.
class PixelWatch {
 public:
  PixelWatch(int x, int y) : _x(x), _y(y), _thread([this] { loop(); }) {}
  // The loop looks at _stop once per round, so the join waits for the current grab and sleep to
  // finish.
  ~PixelWatch() {
    _stop = true;
    _thread.join();
  }
  // Time at which the pixel was first seen with that brightness after since.
  double waitFor(bool bright, double since, int timeoutMs) {
    double deadline = nowMs() + timeoutMs;
    while (nowMs() < deadline) {
      // Waiting must run the main loop instead of sleeping: signalling callbacks and GTK drawing
      // happen there, so a blocked thread would hold back the very colour being waited for.
      toolkit::runLoopFor(1);
      // The time test rejects a brightness that was already there: with since at 1000, a pixel
      // that turned bright at 900 does not count.
      if (_bright.load() == bright && _changedAt.load() >= since) return _changedAt.load();
    }
    // Timed out. Callers test for a result above 0 before they use it as a time.
    return -1;
  }

 private:
  void loop() {
    // A connection for this thread alone, so its requests never mix with those GTK makes on the
    // main thread.
    Display* d = XOpenDisplay(nullptr);
    // Matches the initial _bright, so a screen that starts dark records no change and the first
    // event is the first bright pixel.
    bool last = false;
    while (!_stop) {
      XImage* img = XGetImage(d, DefaultRootWindow(d), _x, _y, 1, 1, AllPlanes, ZPixmap);
      if (img) {
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        // Takes the second lowest byte, which is green in the usual 0xRRGGBB layout. White
        // 0xffffff gives 255 and counts as bright; mid grey 0x808080 gives 128 and counts as dark,
        // like black.
        bool bright = ((p >> 8) & 0xff) > 200;
        if (bright != last) {
          last = bright;
          // The time is stored before the flag. waitFor() reads them in the opposite order, so
          // once it sees the new brightness the matching time is already there.
          _changedAt = nowMs();
          _bright = bright;
        }
      }
      // Bounds the resolution: a change is noticed up to about half a millisecond late, plus the
      // time of the grab.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    XCloseDisplay(d);
  }
  int _x, _y;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _bright{false};
  std::atomic<double> _changedAt{0};
  // Must stay the last member. Members are initialised in declaration order, and the thread starts
  // at once and reads the coordinates and atomics above.
  std::thread _thread;
};

// A white picture: grey or black on the screen means no proper frame yet.
testpeer::OffererOptions offererOptions(const Settings& s) {
  testpeer::OffererOptions o;
  o.gopSize = s.gop;
  o.fps = s.fps;
  o.jitterMs = s.jitterMs;
  o.lossPercent = s.lossPercent;
  o.pattern = "solid-color";
  // White lies above PixelWatch's threshold of 200, so the first proper picture turns the watch
  // from dark to bright.
  o.foregroundColor = 0xffffffff;
  return o;
}

// Toggles the offerer's colour and times its arrival on the screen.
void measureGlass(testpeer::Offerer& offerer, PixelWatch& watch, int toggles, Timings& t) {
  // The offerer starts out white, so the first toggle goes to black; three toggles give black,
  // white, black.
  bool bright = true;
  for (int i = 0; i < toggles; ++i) {
    bright = !bright;
    // Stamped before setColor(), so the figure includes the time that call takes.
    double at = nowMs();
    offerer.setColor(bright ? 0xffffffff : 0xff000000);
    double seen = watch.waitFor(bright, at, 3000);
    // A change not seen within 3 seconds is dropped rather than counted as 3000 ms, so a shortfall
    // shows up only in the sample count n.
    if (seen > 0) t.glass.push_back(seen - at);
    // Leaves some frames of steady colour between changes; at 30 fps, 150 ms is about four frames.
    toolkit::runLoopFor(150);
  }
}

// Runs one complete session and appends its figures to t. The callbacks capture locals by
// reference, so they are all installed before the offerer starts, and the connection is closed
// before this function returns.
void runOrvik(const Settings& s, webrtc::PeerConnectionFactory& factory, Timings& t, bool glass) {
  testpeer::Offerer offerer(offererOptions(s));
  // The centre of the undecorated 320x240 window that is placed at the screen's origin below.
  PixelWatch watch(160, 120);
  webrtc::PeerConnectionOptions options;
  // Loopback only, as BareAnswerer sets for its ICE agent, so both sides connect over the same
  // kind of path.
  options.localAddresses = {"127.0.0.1"};
  options.latencyMs = s.latencyMs;
  options.dropOnLatency = s.dropOnLatency;
  webrtc::RtcConfiguration config;
  config.bundlePolicy = webrtc::BundlePolicy::maxBundle;
  auto pc = factory.createPeerConnection(config, options);
  auto renderer = factory.createVideoRenderer();
  Gtk::Window window;
  window.set_decorated(false);
  window.set_default_size(320, 240);
  window.add(renderer->widget());
  window.move(0, 0);
  window.show_all();

  double t0 = 0, tOpen = 0, tFrame = 0;
  std::shared_ptr<webrtc::DataChannel> channel;
  pc->onTrack = [&](const webrtc::TrackEvent& e) {
    // Only the first video track is attached; once the renderer has a source, later tracks are
    // ignored.
    if (!renderer->srcObject() && e.track->kind() == "video") renderer->setSrcObject(e.streams[0]);
  };
  renderer->onResize = [&] {
    // The first size report serves as the mark for the first frame. Later reports leave the stamp
    // alone.
    if (!tFrame) tFrame = nowMs();
  };
  pc->onDataChannel = [&](std::shared_ptr<webrtc::DataChannel> ch) {
    // The outer shared pointer keeps the channel alive after this callback returns, so its state
    // handler can still fire.
    channel = ch;
    ch->onStateChange = [&](webrtc::DataChannelState st) {
      if (st == webrtc::DataChannelState::open && !tOpen) tOpen = nowMs();
    };
  };
  pc->onIceCandidate = [&](const webrtc::IceCandidate& c) { offerer.addCandidate(c.sdpMLineIndex, c.candidate); };
  offerer.onCandidate = [&](int mline, const std::string& c) { (void)pc->addIceCandidate({c, mline}); };
  offerer.onOffer = [&](const std::string& sdp) {
    // The coroutine lambda captures nothing on purpose. The closure is a temporary that is gone
    // after this statement, while the coroutine resumes later, so captures would dangle.
    // Parameters live in the coroutine frame: sdp is held there by value, and the references point
    // to objects of runOrvik() and its callers.
    [](webrtc::PeerConnection& pc, testpeer::Offerer& offerer, std::string sdp, double& t0) -> toolkit::Task<void> {
      // Starts the clock for the open, frame and picture figures, and also ends the wait for t0
      // below.
      t0 = nowMs();
      co_await pc.setRemoteDescription({"offer", sdp});
      webrtc::SessionDescription answer = co_await pc.createAnswer();
      co_await pc.setLocalDescription(answer);
      offerer.setAnswer(answer.sdp);
    }(*pc, offerer, sdp, t0)
        .detach();
  };
  offerer.start();
  toolkit::runLoopUntil([&] { return t0 > 0; }, 5000);
  // The stages can be awaited one after another without skewing them: this wait runs the main
  // loop, so tOpen and tFrame are stamped by their callbacks in the meantime.
  double tPicture = watch.waitFor(true, t0, 15000);
  toolkit::runLoopUntil([&] { return tOpen && tFrame; }, 15000);
  if (tOpen) t.open.push_back(tOpen - t0);
  if (tFrame) t.frame.push_back(tFrame - t0);
  if (tPicture > 0) t.picture.push_back(tPicture - t0);
  if (glass && tPicture > 0) {
    // Two reports bracket the colour changes and the frame rate comes from their difference: 120
    // frames before and 270 after, 5 seconds apart, print as 30.0 frames/s.
    auto before = pc->getStats();
    toolkit::runLoopUntil([&] { return before.ready(); }, 2000);
    double start = nowMs();
    measureGlass(offerer, watch, s.glassToggles, t);
    auto after = pc->getStats();
    toolkit::runLoopUntil([&] { return after.ready(); }, 2000);
    auto video = [](webrtc::RtcStatsReport r) -> nlohmann::json {
      for (auto& st : r.stats)
        if (st.type == "inbound-rtp" && st.values.value("kind", "") == "video") return st.values;
      return {};
    };
    auto b = video(before.get()), a = video(after.get());
    double seconds = (nowMs() - start) / 1000;
    auto jb = a.value("gstRtpjitterbufferStats", nlohmann::json::object());
    std::printf("plug-in during the colour changes: %.1f frames/s shown, jitter buffer lost %llu late %llu\n",
                double(a.value("framesDecoded", 0) - b.value("framesDecoded", 0)) / seconds,
                jb.value("numLost", 0ull), jb.value("numLate", 0ull));
  }
  // Detach the picture first, then run the main loop until the close has finished, because the
  // callbacks refer to locals that are destroyed on return.
  renderer->setSrcObject(nullptr);
  auto closed = pc->close();
  toolkit::runLoopUntil([&] { return closed.ready(); }, 5000);
}

// The reference: webrtcbin as its examples use it, defaults untouched.
class BareAnswerer {
 public:
  // Builds a pipeline holding only webrtcbin. The video sink is created up front so that its
  // widget can be on screen before any media arrives; onPad() adds it to the pipeline when the
  // video pad appears.
  BareAnswerer() {
    _pipeline = gst_pipeline_new(nullptr);
    _webrtc = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(_webrtc, "bundle-policy", 3 /* max-bundle */, nullptr);
    gst_bin_add(GST_BIN(_pipeline), _webrtc);
    GObject* ice = nullptr;
    g_object_get(_webrtc, "ice-agent", &ice, nullptr);
    gboolean ok;
    // Given an explicit address, the ICE agent gathers on that one alone. It has to be set before
    // negotiation starts the gathering.
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    g_object_unref(ice);
    _videoSink = gst_element_factory_make("gtksink", nullptr);
    // Turns the floating reference into one owned here, so the sink stays valid whether or not
    // onPad() ever adds it to the pipeline, and the unref in the destructor balances.
    gst_object_ref_sink(_videoSink);
    // g_object_get() hands over a reference of its own, which the destructor releases.
    g_object_get(_videoSink, "widget", &_widget, nullptr);
    GstPad* pad = gst_element_get_static_pad(_videoSink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer self) {
          auto* me = static_cast<BareAnswerer*>(self);
          double expected = 0;
          // Only the exchange from 0 succeeds, so the first buffer sets the stamp and later ones
          // leave it unchanged. The probe runs on the streaming thread and lets each buffer
          // through.
          me->_firstFrame.compare_exchange_strong(expected, nowMs());
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(pad);
    g_signal_connect(_webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       static_cast<BareAnswerer*>(self)->onPad(pad);
                     }),
                     this);
    g_signal_connect(_webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject*, gpointer self) {
                       // Stamped directly in the signal handler, without a detour through the main
                       // loop that would add its delay to the figure.
                       double expected = 0;
                       static_cast<BareAnswerer*>(self)->_open.compare_exchange_strong(expected, nowMs());
                     }),
                     this);
    g_signal_connect(_webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer self) {
                       auto* me = static_cast<BareAnswerer*>(self);
                       // webrtcbin emits this from a thread of its own, so the candidate is handed
                       // to the main loop. The string is copied because c is valid only during the
                       // signal.
                       toolkit::postToMain([me, mline, c = std::string(c)] {
                         if (me->onCandidate) me->onCandidate(int(mline), c);
                       });
                     }),
                     this);
    // Started only once the handlers are connected, so no signal can be missed.
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
  }
  ~BareAnswerer() {
    // Going to NULL stops the streaming threads, so the probe and pad handlers no longer run when
    // the references below are dropped.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
    gst_object_unref(_videoSink);
    g_object_unref(_widget);
  }
  GtkWidget* widget() { return _widget; }
  double open() const { return _open; }
  double firstFrame() const { return _firstFrame; }
  std::function<void(int, const std::string&)> onCandidate;
  std::function<void(const std::string&)> onAnswer;

  // Queues the remote description and the answer without waiting in between: webrtcbin carries out
  // such requests in order on its own thread. The description takes ownership of msg, so freeing
  // desc frees both.
  void offer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    g_signal_emit_by_name(_webrtc, "set-remote-description", desc, nullptr);
    gst_webrtc_session_description_free(desc);
    g_signal_emit_by_name(_webrtc, "create-answer", nullptr,
                          gst_promise_new_with_change_func(
                              [](GstPromise* p, gpointer self) {
                                auto* me = static_cast<BareAnswerer*>(self);
                                GstWebRTCSessionDescription* answer = nullptr;
                                // Yields a copy of the answer, which is why it is freed at the
                                // end. The reply belongs to the promise and must be read before
                                // the promise is released.
                                gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                                  &answer, nullptr);
                                gst_promise_unref(p);
                                g_signal_emit_by_name(me->_webrtc, "set-local-description", answer, nullptr);
                                gchar* text = gst_sdp_message_as_text(answer->sdp);
                                toolkit::postToMain([me, t = std::string(text)] {
                                  if (me->onAnswer) me->onAnswer(t);
                                });
                                g_free(text);
                                gst_webrtc_session_description_free(answer);
                              },
                              this, nullptr));
  }
  void addCandidate(int mline, const std::string& c) {
    g_signal_emit_by_name(_webrtc, "add-ice-candidate", guint(mline), c.c_str());
  }

 private:
  void onPad(GstPad* pad) {
    // webrtcbin announces its sink pads through the same signal; only source pads carry incoming
    // media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The media field of the RTP caps selects the branch. A pad without current caps is handled as
    // audio.
    bool video = caps && g_str_equal(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"), "video");
    if (caps) gst_caps_unref(caps);
    GstElement* decode = gst_element_factory_make("decodebin", nullptr);
    GstElement* convert = gst_element_factory_make(video ? "videoconvert" : "audioconvert", nullptr);
    GstElement* sink = video ? _videoSink : gst_element_factory_make("fakeaudiosink", nullptr);
    gst_bin_add_many(GST_BIN(_pipeline), decode, convert, sink, nullptr);
    gst_element_link(convert, sink);
    // decodebin adds its output pad only after it has recognised the stream, so this link has to
    // wait for the signal. Any further pad is left unlinked.
    g_signal_connect(decode, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* p, gpointer next) {
                       GstPad* s = gst_element_get_static_pad(GST_ELEMENT(next), "sink");
                       if (!gst_pad_is_linked(s)) gst_pad_link(p, s);
                       gst_object_unref(s);
                     }),
                     convert);
    // Started from the sink upwards, with the incoming pad linked last, so that no buffer reaches
    // an element that is not yet running.
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(convert);
    gst_element_sync_state_with_parent(decode);
    GstPad* in = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }

  GstElement* _pipeline;
  GstElement* _webrtc;
  GstElement* _videoSink;
  GtkWidget* _widget = nullptr;
  // Written from GStreamer's threads and read by the main thread, hence atomic.
  std::atomic<double> _open{0}, _firstFrame{0};
};

// Mirrors runOrvik() with the same offerer settings, window geometry, watched pixel and timeouts,
// so that the two columns can be compared.
void runBare(const Settings& s, Timings& t, bool glass) {
  testpeer::Offerer offerer(offererOptions(s));
  PixelWatch watch(160, 120);
  auto bare = std::make_unique<BareAnswerer>();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  gtk_container_add(GTK_CONTAINER(window), bare->widget());
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_widget_show_all(window);
  double t0 = 0;
  bare->onCandidate = [&](int mline, const std::string& c) { offerer.addCandidate(mline, c); };
  bare->onAnswer = [&](const std::string& sdp) { offerer.setAnswer(sdp); };
  offerer.onCandidate = [&](int mline, const std::string& c) { bare->addCandidate(mline, c); };
  offerer.onOffer = [&](const std::string& sdp) {
    // The same starting point as in runOrvik(): just before the remote description is set.
    t0 = nowMs();
    bare->offer(sdp);
  };
  offerer.start();
  toolkit::runLoopUntil([&] { return t0 > 0; }, 5000);
  double tPicture = watch.waitFor(true, t0, 15000);
  toolkit::runLoopUntil([&] { return bare->open() && bare->firstFrame(); }, 15000);
  if (bare->open()) t.open.push_back(bare->open() - t0);
  if (bare->firstFrame()) t.frame.push_back(bare->firstFrame() - t0);
  if (tPicture > 0) t.picture.push_back(tPicture - t0);
  if (glass && tPicture > 0) measureGlass(offerer, watch, s.glassToggles, t);
  // Taken out first because destroying a window destroys its children, and the sink still uses
  // this widget until bare is reset.
  gtk_container_remove(GTK_CONTAINER(window), bare->widget());
  gtk_widget_destroy(window);
  bare.reset();
}

// Takes a copy because it sorts. The middle index gives the upper of the two middle values for an
// even count: with 10 samples it is the sixth smallest.
std::string summary(std::vector<double> v) {
  if (v.empty()) return "     -";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%6.1f ms (min %6.1f, max %6.1f, n=%zu)", v[v.size() / 2], v.front(), v.back(), v.size());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i so that the loop skips the value just consumed. A flag at the end of the line
    // reads "0", so a trailing -n means no runs.
    auto next = [&] { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "-n") s.runs = std::atoi(next());
    else if (a == "--gop") s.gop = std::atoi(next());
    else if (a == "--fps") s.fps = std::atoi(next());
    else if (a == "--latency") s.latencyMs = unsigned(std::atoi(next()));
    else if (a == "--drop") s.dropOnLatency = true;
    else if (a == "--no-drop") s.dropOnLatency = false;
    else if (a == "--glass") s.glassToggles = std::atoi(next());
    else if (a == "--only") s.only = next();
    else if (a == "--jitter") s.jitterMs = std::atoi(next());
    else if (a == "--loss") s.lossPercent = std::atof(next());
  }
  // Does not overwrite, so a sink chosen in the environment wins.
  setenv("ORVIK_WEBRTC_AUDIO_SINK", "fakeaudiosink", 0);
  gtk_init(&argc, &argv);
  // Registers gtkmm's wrapper types, which a Gtk::Main object would otherwise do; runOrvik() needs
  // them for its Gtk::Window.
  Gtk::Main::init_gtkmm_internals();
  gst_init(&argc, &argv);
  // One factory serves all the sessions, so creating it is not part of any figure.
  auto factory = webrtc::createPeerConnectionFactory();
  Timings orvik, bare;
  for (int r = 0; r < s.runs; ++r) {
    // Alternate, so that neither side always runs on a warmer machine.
    if (s.only != "bare") runOrvik(s, *factory, orvik, false);
    if (s.only != "orvik") runBare(s, bare, false);
  }
  // An extra session per side, which also adds to the other figures: -n 10 with --glass gives up
  // to n=11 for open, frame and picture.
  if (s.glassToggles > 0) {
    if (s.only != "bare") runOrvik(s, *factory, orvik, true);
    if (s.only != "orvik") runBare(s, bare, true);
  }
  std::printf("offerer: %d fps, key frame every %d frames, jitter 0-%d ms, loss %.1f%%; plug-in latency %u ms, "
              "drop-on-latency %s\n",
              s.fps, s.gop, s.jitterMs, s.lossPercent, s.latencyMs, s.dropOnLatency ? "on" : "off");
  std::printf("%-26s %-44s %s\n", "", "plug-in", "bare webrtcbin");
  std::printf("%-26s %-44s %s\n", "offer -> channel open", summary(orvik.open).c_str(), summary(bare.open).c_str());
  std::printf("%-26s %-44s %s\n", "offer -> first frame", summary(orvik.frame).c_str(), summary(bare.frame).c_str());
  std::printf("%-26s %-44s %s\n", "offer -> picture on screen", summary(orvik.picture).c_str(),
              summary(bare.picture).c_str());
  if (s.glassToggles > 0)
    std::printf("%-26s %-44s %s\n", "source -> screen", summary(orvik.glass).c_str(), summary(bare.glass).c_str());
  return 0;
}
