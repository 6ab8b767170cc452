// The streaming engine against a bare webrtcbin answerer, both logging in to
// the devserver's streaming side with the same two-phase signalling:
//   open    connect() called -> data channel open
//   frame   connect() called -> first decoded picture (the engine: the video
//           renderer's first frame; bare: the first RGB buffer at its appsink)
//   send    one input message handed over -> recorded by the server (its
//           record's microsecond wall-clock time)
//   rtt     set_cursor_visible handed over -> cursor_visible_updated back
//           (both sides: the wait in the main loop returns with it)
// Sessions alternate between the two, one fresh session per run; medians
// with min and max, and p50/p99 for the per-message figures. Both sides send
// the same texts from the main loop at the same pace, waiting on the same
// timer between messages, so that only the send path differs.
//
//   streaming_bench [-n runs] [-m messages per session] [-g ms between
//                   messages, 4] [--only engine|bare] [--samples FILE]
//                   [--via-x]
//
// --via-x: the bare answerer's session also sends one message for each key
// event that a bare Xlib window of its own reads on the main loop, typed with
// XTest from a thread at the same pace: XTest -> server, an X11 client with
// no toolkit and a bare send ("X key -> server").
// --samples writes each message's send -> server time, one per line, as
// "engine MS" or "bare MS", for benches that build on these figures.

#include <glib-unix.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answerer.h"
#include "devserver_harness.h"
#include "loop.h"
#include "loopback_resolver.h"
#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "wss_client.h"

#include <toolkit/main_loop.h>
#include <webrtc/webrtc_plugin.h>

// After gtkmm's headers, whose names Xlib's macros would break.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace orvik_webrtc;
using nlohmann::json;

namespace {

devtest::DevServer* gServer = nullptr;

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wallUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Figures {
  std::vector<double> open, frame, send, rtt, viaX;
};

std::string summary(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%7.1f ms (%.1f..%.1f, n=%zu)", v[v.size() / 2], v.front(), v.back(), v.size());
  return buf;
}

std::string percentiles(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]; };
  char buf[96];
  std::snprintf(buf, sizeof buf, "p50 %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu)", at(0.5), at(0.99), v.back(),
                v.size());
  return buf;
}

std::vector<json> recordedData() {
  return gServer->ctl("GET", "/control/streaming/messages?channel=data")["messages"];
}

// Send times (wall clock, microseconds) against the server's arrival times.
void addArrivals(const std::vector<double>& sentUs, Figures& f) {
  auto data = recordedData();
  size_t n = std::min(sentUs.size(), data.size());
  for (size_t i = 0; i < n; ++i) f.send.push_back((data[i]["atUs"].get<double>() - sentUs[i]) / 1000.0);
}

// The gap between two messages, waited on a timer of its own so that it is
// the same on both sides whatever else wakes the main loop. Longer gaps let
// the threads on the way fall asleep, which costs both sides alike.
int gGapMs = 4;

const char* kUser = "administrator";
const char* kPassword = "wuvq";

// Both sides are timed by this one loop, so that their pacing and clocks
// cannot drift apart. sendMove sends a pointer move to x; sendCursorVisible
// sends set_cursor_visible and gives what tells that the answer came.
void measureMessages(int messages, Figures& f, const std::function<void(int x)>& sendMove,
                     const std::function<std::function<bool()>(bool visible)>& sendCursorVisible) {
  streamtest::runFor(300);
  gServer->ctl("DELETE", "/control/streaming/messages");
  std::vector<double> sent;
  for (int i = 0; i < messages; ++i) {
    sent.push_back(wallUs());
    sendMove(100 + i % 500);
    streamtest::runFor(gGapMs);
  }
  streamtest::runFor(300);
  addArrivals(sent, f);
  for (int i = 0; i < messages / 10; ++i) {
    double start = nowMs();
    auto answered = sendCursorVisible(i % 2 == 0);
    if (streamtest::runUntil(answered, 2000)) f.rtt.push_back(nowMs() - start);
  }
}

bool gViaX = false;

// Key events typed with XTest into a bare Xlib window, each read on the main
// loop as a toolkit reads it (the connection's descriptor in the loop, then
// XNextEvent) and handed to send at once; XTest call -> server record.
void measureViaX(int events, Figures& f, const std::function<void(int x)>& send) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "--via-x: no X display\n");
    return;
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == Expose) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  streamtest::runFor(300);
  gServer->ctl("DELETE", "/control/streaming/messages");

  struct Reader {
    Display* d;
    const std::function<void(int)>* send;
    int seen = 0;
  } reader{d, &send};
  guint source = g_unix_fd_add(
      ConnectionNumber(d), G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        auto* r = static_cast<Reader*>(data);
        while (XPending(r->d)) {
          XEvent e;
          XNextEvent(r->d, &e);
          if (e.type == KeyPress || e.type == KeyRelease) (*r->send)(100 + r->seen++ % 500);
        }
        return G_SOURCE_CONTINUE;
      },
      &reader);

  std::vector<double> sent(static_cast<size_t>(events));
  std::thread typist([&] {
    Display* t = XOpenDisplay(nullptr);
    if (!t) return;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds((i + 1) * std::max(1, gGapMs)));
      KeyCode code = XKeysymToKeycode(t, 'a' + static_cast<unsigned>(i / 2 % 26));
      sent[static_cast<size_t>(i)] = wallUs();
      XTestFakeKeyEvent(t, code, i % 2 == 0 ? True : False, CurrentTime);
      XFlush(t);
    }
    XCloseDisplay(t);
  });
  streamtest::runUntil([&] { return reader.seen >= events; }, events * std::max(1, gGapMs) + 5000);
  typist.join();
  streamtest::runFor(300);
  g_source_remove(source);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  auto data = recordedData();
  if (reader.seen != events || data.size() != sent.size()) {
    std::fprintf(stderr, "--via-x: %d key events read and %zu recorded of %d typed\n", reader.seen, data.size(),
                 events);
    return;
  }
  for (size_t i = 0; i < sent.size(); ++i) f.viaX.push_back((data[i]["atUs"].get<double>() - sent[i]) / 1000.0);
}

// ---- the engine -----------------------------------------------------------

void runEngine(int messages, Figures& f) {
  gServer->ctl("POST", "/control/streaming/reset");
  gServer->ctl("DELETE", "/control/streaming/messages");
  auto factory = StreamingPlatform::peerConnectionFactory();
  auto renderer = factory->createVideoRenderer();
  Gtk::Window window;
  window.set_default_size(320, 240);
  window.add(renderer->widget());
  window.show_all();
  {
    auto init = renderer->initialize();
    toolkit::runLoopUntil([&] { return init.ready(); }, 5000);
  }

  ReruvozovidConnectionService service;
  ReruvozovidProvider provider(service);
  double t0 = 0, tOpen = 0, tFrame = 0;
  auto watch = provider.addListener([&] {
    if (provider.remoteStream && !renderer->srcObject()) renderer->setSrcObject(provider.remoteStream);
  });
  renderer->onResize = [&] {
    if (!tFrame) tFrame = nowMs();
  };
  auto states = provider.webrtcService->connectionStateStream().listen([&](const Json& e) {
    if (e.value("type", "") == "data_channel" && e.value("isReady", false) && !tOpen) tOpen = nowMs();
  });
  size_t replies = 0;
  auto texts = provider.webrtcService->dataChannelMessageStream().listen([&](const std::string& t) {
    if (t.find("cursor_visible_updated") != std::string::npos) ++replies;
  });

  t0 = nowMs();
  [](ReruvozovidProvider& p, ReruvozovidConnectionService& s) -> toolkit::Task<void> {
    co_await p.initialize(defaultIceSettings());
    ConnectParams c;
    c.serverAddress = "127.0.0.1:" + std::to_string(gServer->port);
    c.path = "/ws";
    c.username = kUser;
    c.password = kPassword;
    c.fps = "30";
    try {
      co_await s.connect(c);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "engine: %s\n", e.what());
    }
  }(provider, service)
      .detach();
  toolkit::runLoopUntil([&] { return tOpen && tFrame; }, 20000);
  if (tOpen) f.open.push_back(tOpen - t0);
  if (tFrame) f.frame.push_back(tFrame - t0);

  if (tOpen && messages > 0)
    measureMessages(
        messages, f, [&](int x) { provider.sendMouseEvent(x, 200, 0, 0); },
        [&](bool visible) -> std::function<bool()> {
          size_t before = replies;
          provider.setCursorVisible(visible);
          return [&replies, before] { return replies > before; };
        });
  renderer->setSrcObject(nullptr);
  provider.dispose();
  auto d = service.disconnect();
  toolkit::runLoopUntil([&] { return d.done(); }, 5000);
  auto r = renderer->dispose();
  toolkit::runLoopUntil([&] { return r.ready(); }, 5000);
  toolkit::runLoopFor(300);
}

// ---- the bare answerer ----------------------------------------------------

json parse(const std::string& s) { return json::parse(s, nullptr, false); }

void runBare(int messages, Figures& f) {
  gServer->ctl("POST", "/control/streaming/reset");
  gServer->ctl("DELETE", "/control/streaming/messages");
  const std::string base = "wss://127.0.0.1:" + std::to_string(gServer->port);
  double t0 = nowMs();
  streamtest::WssClient login(base + "/ws/ws/connect", gServer->caFile);
  login.send(json{{"type", "post_request"}, {"connection_type", "host"}, {"vm_uuid", nullptr},
                  {"auth", {{"username", kUser}, {"password", kPassword}}}}
                 .dump());
  if (!login.waitFrames(1)) return;
  std::string wsUrl = parse(login.frames[0].bytes).value("ws_url", "");
  login.close();
  streamtest::WssClient session(base + "/ws" + wsUrl, gServer->caFile);
  session.send(
      R"({"type":"connect_request","connection_type":"host","vm_uuid":null,"client_info":{"client_type":"gtk","platform":"linux","version":"bare","video_codecs":["h264"]},"auth":null,"connection_params":{"video_bitrate":10,"video_fps":30,"turn":{"useTurn":false,"turnServers":["0.0.0.0"],"turnuser":"administrator","turnpassword":"zelvutoq"}}})");
  streamtest::Answerer answerer;
  size_t seen = 0, candidatesSent = 0;
  bool answered = false;
  double tOpen = 0, tFrame = 0;
  auto relay = [&] {
    for (; seen < session.frames.size(); ++seen) {
      json m = parse(session.frames[seen].bytes);
      if (m.value("type", "") == "offer") answerer.takeOffer(m["sdp"]);
      if (m.value("type", "") == "ice" && m["mline_index"].is_number_integer())
        answerer.addCandidate(m["mline_index"], m.value("candidate", ""));
    }
    if (!answered && !answerer.answer.empty()) {
      session.send(json{{"type", "answer"}, {"sdp", answerer.answer}}.dump());
      answered = true;
    }
    for (; candidatesSent < answerer.candidates.size(); ++candidatesSent) {
      const auto& c = answerer.candidates[candidatesSent];
      session.send(json{{"type", "ice"}, {"candidate", c.text}, {"mline_index", c.mline}}.dump());
    }
    if (!tOpen && !answerer.channels.empty() && answerer.channels[0].state == "open") tOpen = nowMs();
    if (!tFrame && answerer.videoFrames.load() > 0) tFrame = nowMs();
  };
  streamtest::runUntil(
      [&] {
        relay();
        return tOpen && tFrame;
      },
      20000);
  if (tOpen) f.open.push_back(tOpen - t0);
  if (tFrame) f.frame.push_back(tFrame - t0);

  if (tOpen && messages > 0) {
    auto& texts = answerer.channelAt(0).texts;
    measureMessages(
        messages, f,
        [&](int x) {
          answerer.send(0, R"({"type":"input","data":"m,)" + std::to_string(x) + R"(,200,0,0"})");
        },
        [&](bool visible) -> std::function<bool()> {
          size_t before = texts.size();
          // A wall-clock timestamp as the engine sends, so the texts are the same size.
          answerer.send(0, json{{"type", "set_cursor_visible"},
                                {"visible", visible},
                                {"timestamp", static_cast<int64_t>(wallUs() / 1000)}}
                               .dump());
          return [&texts, before] {
            for (size_t k = before; k < texts.size(); ++k)
              if (texts[k].find("cursor_visible_updated") != std::string::npos) return true;
            return false;
          };
        });
    if (gViaX)
      measureViaX(messages, f, [&](int x) {
        answerer.send(0, R"({"type":"input","data":"m,)" + std::to_string(x) + R"(,200,0,0"})");
      });
  }
  session.close();
  streamtest::runFor(300);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10, messages = 200;
  std::string only, samples;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "-m" && i + 1 < argc) messages = std::atoi(argv[++i]);
    else if (a == "-g" && i + 1 < argc) gGapMs = std::max(0, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--samples" && i + 1 < argc) samples = argv[++i];
    else if (a == "--via-x") gViaX = true;
  }
  setenv("ORVIK_WEBRTC_AUDIO_SINK", "fakeaudiosink", 0);
  setenv("ORVIK_WEBRTC_LOCAL_ADDRESSES", "127.0.0.1", 0);
  gtk_init(&argc, &argv);
  Gtk::Main::init_gtkmm_internals();
  gst_init(&argc, &argv);
  // The engine's public STUN servers are not looked up: loopback only.
  testsupport::installLoopbackResolver();
  devtest::DevServer server;
  gServer = &server;
  StreamingSettings::setPrivateCaFile(server.caFile);
  toolkit::ServiceRegistry registry;
  registry.registerService<webrtc::PeerConnectionFactory>(webrtc::createPeerConnectionFactory());
  StreamingPlatform::bindRegistry(&registry);

  // The engine's log lines go to standard output; keep the table readable.
  std::fflush(stdout);
  int savedStdout = dup(1);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  dup2(fileno(devnull), 1);

  Figures engine, bare;
  for (int r = 0; r < runs; ++r) {
    if (only != "bare") runEngine(messages, engine);
    if (only != "engine") runBare(messages, bare);
  }

  std::fflush(stdout);
  dup2(savedStdout, 1);
  if (!samples.empty()) {
    std::FILE* out = std::fopen(samples.c_str(), "w");
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", samples.c_str());
      return 1;
    }
    for (double ms : engine.send) std::fprintf(out, "engine %.4f\n", ms);
    for (double ms : bare.send) std::fprintf(out, "bare %.4f\n", ms);
    std::fclose(out);
  }
  std::printf(
      "devserver 640x360 H.264 @30 fps + Opus, loopback; %d sessions each, %d messages per session, %d ms apart\n",
      runs, messages, gGapMs);
  std::printf("%-28s %-40s %s\n", "", "engine (service + provider)", "bare webrtcbin answerer");
  std::printf("%-28s %-40s %s\n", "connect -> channel open", summary(engine.open).c_str(), summary(bare.open).c_str());
  std::printf("%-28s %-40s %s\n", "connect -> first frame", summary(engine.frame).c_str(), summary(bare.frame).c_str());
  std::printf("%-28s %-40s %s\n", "send -> server", percentiles(engine.send).c_str(),
              percentiles(bare.send).c_str());
  std::printf("%-28s %-40s %s\n", "set_cursor_visible rtt", percentiles(engine.rtt).c_str(),
              percentiles(bare.rtt).c_str());
  if (gViaX) std::printf("%-28s %-40s %s\n", "X key -> server", "", percentiles(bare.viaX).c_str());
  StreamingPlatform::bindRegistry(nullptr);
  return 0;
}
