// The bare receiver the session bench compares the client with: the
// devserver's two-phase login, then webrtcbin → decodebin → videoconvert →
// gtksink (no clock sync) in a plain window, the sound decoded into a
// fakesink. Nothing else: no statistics, no input, no overlays.
//
//   bare_receiver --server https://127.0.0.1:PORT --ca CA.pem
//                 [--user U --password P] [--bitrate MBITS] [--fps N]
//                 [--size WxH]
//
// It prints "PLAYING" once the first frame is decoded and runs until killed.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "loop.h"
#include "wss_client.h"

using Json = nlohmann::json;
using streamtest::postToMain;
using streamtest::WssClient;

namespace {

// Receives one WebRTC session from the devserver and shows its picture, with all shared state in a
// single Receiver. main builds the pipeline and window, logs in on one socket and opens the
// session on a second one. A timer then runs readSession, which hands the server's offer and ICE
// candidates to webrtcbin. Replies go the other way: webrtcbin's callbacks run on its own threads,
// so they copy their data and pass it to sendJson through postToMain. Media pads appear once the
// offer is applied, and each gets its decoder then.
struct Receiver {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* convert = nullptr;  // before the video sink, in the pipeline from the start
  std::unique_ptr<WssClient> session;
  // Index of the first entry in session->frames that readSession has not handled yet. It starts at
  // 0, so frames that arrive before the timer starts are still read.
  size_t seen = 0;
  // Atomic because the pad probe sets it from a streaming thread.
  std::atomic<bool> firstFrame{false};
};

void fail(const std::string& why) {
  std::fprintf(stderr, "bare_receiver: %s\n", why.c_str());
  std::exit(1);
}

// Needs r.session to be set. The callbacks that use it fire only after an offer, and offers come
// through that same session.
void sendJson(Receiver& r, const Json& j) { r.session->send(j.dump()); }

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* r = static_cast<Receiver*>(data);
  // The candidate string belongs to the signal's emitter, so the posted lambda carries a copy.
  std::string text = candidate ? candidate : "";
  postToMain([r, mline, text] { sendJson(*r, {{"type", "ice"}, {"candidate", text}, {"mline_index", mline}}); });
}

void onDecodedPad(GstElement*, GstPad* pad, gpointer next) {
  GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(next), "sink");
  // decodebin can expose several pads, but the next element has one sink: the first pad takes it
  // and later ones stay unlinked.
  if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

void onIncomingPad(GstElement*, GstPad* pad, gpointer data) {
  auto* r = static_cast<Receiver*>(data);
  // webrtcbin announces its sink pads through this signal too; only source pads carry received
  // media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  std::string media;
  if (caps) {
    if (const char* m = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")) media = m;
    gst_caps_unref(caps);
  }
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  GstElement* next = r->convert;
  if (media != "video") {
    GError* err = nullptr;
    // TRUE gives the bin a ghost pad for its unlinked end, which is the "sink" that onDecodedPad
    // looks up.
    next = gst_parse_bin_from_description("audioconvert ! audioresample ! fakesink", TRUE, &err);
    g_clear_error(&err);
    gst_bin_add(GST_BIN(r->pipeline), next);
    gst_element_sync_state_with_parent(next);
  }
  // Connected before the decoder gets any data, so that no decoded pad can appear unnoticed.
  g_signal_connect(decode, "pad-added", G_CALLBACK(onDecodedPad), next);
  gst_bin_add(GST_BIN(r->pipeline), decode);
  // An element added to a running pipeline stays in the NULL state until told otherwise, and would
  // not take data from the pad linked below.
  gst_element_sync_state_with_parent(decode);
  GstPad* sink = gst_element_get_static_pad(decode, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

void onAnswer(GstPromise* promise, gpointer data) {
  auto* r = static_cast<Receiver*>(data);
  GstWebRTCSessionDescription* answer = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  // The reply belongs to the promise, but gst_structure_get made a copy of the answer, so the
  // promise can go first.
  gst_promise_unref(promise);
  if (!answer) fail("webrtcbin made no answer");
  g_signal_emit_by_name(r->webrtc, "set-local-description", answer, nullptr);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  postToMain([r, sdp] { sendJson(*r, {{"type", "answer"}, {"sdp", sdp}}); });
}

void takeOffer(Receiver& r, const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), message) != GST_SDP_OK)
    fail("the offer is not SDP");
  // The description takes over the message, so freeing the offer frees both.
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  g_signal_emit_by_name(r.webrtc, "set-remote-description", offer, nullptr);
  gst_webrtc_session_description_free(offer);
  // webrtcbin works through its requests in order on its own thread, so the answer is made against
  // the offer set just above. onAnswer gets the result there and releases the promise.
  g_signal_emit_by_name(r.webrtc, "create-answer", nullptr, gst_promise_new_with_change_func(onAnswer, &r, nullptr));
}

gboolean readSession(gpointer data) {
  auto& r = *static_cast<Receiver*>(data);
  for (; r.seen < r.session->frames.size(); ++r.seen) {
    // With exceptions off, text that is not JSON gives a discarded value, which the is_object test
    // skips.
    Json m = Json::parse(r.session->frames[r.seen].bytes, nullptr, false);
    if (!m.is_object()) continue;
    std::string type = m.value("type", "");
    if (type == "offer") {
      takeOffer(r, m.value("sdp", ""));
    } else if (type == "ice" && m.contains("candidate") && m["candidate"].is_string()) {
      g_signal_emit_by_name(r.webrtc, "add-ice-candidate", m.value("mline_index", 0u),
                            m["candidate"].get<std::string>().c_str());
    } else if (type == "connection_rejected" || type == "error") {
      fail("the server said " + m.dump());
    }
  }
  // Checked after the loop, so an error the server sent before closing is reported rather than the
  // bare close.
  if (r.session->closed) fail("the session socket closed");
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, ca, user = "administrator", password = "wuvq";
  int bitrate = 10, fps = 30, width = 1440, height = 810;
  // Options come in name and value pairs, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--server") server = v;
    else if (a == "--ca") ca = v;
    else if (a == "--user") user = v;
    else if (a == "--password") password = v;
    else if (a == "--bitrate") bitrate = std::stoi(v);
    else if (a == "--fps") fps = std::stoi(v);
    else if (a == "--size") std::sscanf(v.c_str(), "%dx%d", &width, &height);
    else fail("unknown argument " + a);
  }
  if (server.rfind("https://", 0) != 0 || ca.empty()) fail("--server https://HOST:PORT and --ca FILE are required");
  const std::string wss = "wss://" + server.substr(8);

  gtk_init(&argc, &argv);
  gst_init(&argc, &argv);
  Receiver r;
  r.pipeline = gst_pipeline_new(nullptr);
  r.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  // The client's jitter-buffer latency; without clock sync it only bounds
  // how long a lost packet is waited for.
  g_object_set(r.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 50, nullptr);
  GObject* ice = nullptr;
  g_object_get(r.webrtc, "ice-agent", &ice, nullptr);
  gboolean ok = FALSE;
  // Given an address, the ICE agent gathers candidates on that one alone, which keeps the media on
  // loopback.
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
  g_object_unref(ice);
  r.convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* sink = gst_element_factory_make("gtksink", nullptr);
  if (!r.webrtc || !r.convert || !sink) fail("missing GStreamer elements (webrtcbin, videoconvert, gtksink)");
  // Each frame is drawn as it arrives instead of waiting for its timestamp.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(r.pipeline), r.webrtc, r.convert, sink, nullptr);
  gst_element_link(r.convert, sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      sinkPad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer d) {
        // exchange returns the old value, so only the first buffer posts the line, though the
        // probe stays on the pad for the whole run.
        if (!static_cast<Receiver*>(d)->firstFrame.exchange(true))
          postToMain([] {
            std::printf("PLAYING\n");
            // Output to a pipe or file is buffered, and a killed process would never write it out.
            std::fflush(stdout);
          });
        return GST_PAD_PROBE_OK;
      },
      &r, nullptr);
  gst_object_unref(sinkPad);
  g_signal_connect(r.webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), &r);
  g_signal_connect(r.webrtc, "pad-added", G_CALLBACK(onIncomingPad), &r);

  GtkWidget* widget = nullptr;
  g_object_get(sink, "widget", &widget, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare receiver");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), widget);
  // g_object_get returned a reference of its own; the container now holds the widget.
  g_object_unref(widget);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { std::exit(0); }), nullptr);
  gtk_widget_show_all(window);
  gst_element_set_state(r.pipeline, GST_STATE_PLAYING);

  WssClient login(wss + "/ws/connect", ca);
  if (!login.error.empty()) fail("login socket: " + login.error);
  login.send(Json{{"type", "post_request"},
                  {"connection_type", "host"},
                  {"vm_uuid", nullptr},
                  {"auth", {{"username", user}, {"password", password}}}}
                 .dump());
  // Blocks here, before the main loop runs; the login needs a single answer.
  if (!login.waitFrames(1)) fail("no login answer");
  Json info = Json::parse(login.frames[0].bytes, nullptr, false);
  if (!info.is_object() || !info.value("success", false) || !info.contains("ws_url")) fail("login refused");
  // ws_url is a path, appended to the same host and port. The login socket closes only after this
  // one is open.
  r.session = std::make_unique<WssClient>(wss + info["ws_url"].get<std::string>(), ca);
  if (!r.session->error.empty()) fail("session socket: " + r.session->error);
  login.close();
  sendJson(r, {{"type", "connect_request"},
               {"connection_type", "host"},
               {"vm_uuid", nullptr},
               {"client_info", {{"client_type", "bare"}, {"platform", "linux"}, {"version", "0"},
                                {"video_codecs", {"h264"}}}},
               {"auth", nullptr},
               {"connection_params", {{"video_bitrate", bitrate}, {"video_fps", fps}}}});
  // Started last because readSession uses r.session without a check. Polling every 5 ms adds at
  // most about that much delay to signalling, and none to the media.
  g_timeout_add(5, readSession, &r);
  gtk_main();
  return 0;
}
