/*
 * Runs the offering side of a WebRTC session on a GStreamer pipeline, with generated video,
 * generated audio and a data channel each optional. The constructor builds the pipeline and hooks
 * the signals, and start() sets it running, which leads webrtcbin to ask for negotiation and
 * produce an offer. The owner passes the offer and candidates to the other peer and feeds the
 * replies back through setAnswer() and addCandidate(). Signal handlers may run on GStreamer
 * threads, so they touch the shared State only inside tasks posted to the main loop.
 */
#include "test_offerer.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <toolkit/main_loop.h>

#include <stdexcept>

namespace testpeer {
namespace {

using StateRef = std::shared_ptr<Offerer::State>;

StateRef& stateOf(gpointer data) { return *static_cast<StateRef*>(data); }

// Gives each connection its own heap-allocated StateRef, which GLib deletes when the handler is
// disconnected or the object dies. State therefore outlives the Offerer for as long as a handler
// can still fire.
void connectState(gpointer object, const char* signal, GCallback cb, const StateRef& state) {
  g_signal_connect_data(object, signal, cb, new StateRef(state),
                        [](gpointer d, GClosure*) { delete static_cast<StateRef*>(d); }, GConnectFlags(0));
}

struct OfferCtx {
  GstElement* webrtc;
  StateRef state;
};

// Runs when the create-offer promise changes state. It owns both the promise reference and ctx,
// since no destroy notify was registered for ctx.
void onOfferCreated(GstPromise* promise, gpointer data) {
  auto* ctx = static_cast<OfferCtx*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  // Extracting a boxed field yields a copy, so offer stays valid after the promise and its reply
  // are released, and must be freed separately.
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (offer) {
    g_signal_emit_by_name(ctx->webrtc, "set-local-description", offer, nullptr);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    toolkit::postToMain([state = ctx->state, sdp] {
      // The Offerer may be destroyed between posting and running; its destructor clears owner,
      // which turns this task into a no-op.
      if (state->owner && state->owner->onOffer) state->owner->onOffer(sdp);
    });
  }
  delete ctx;
}

void onNegotiationNeeded(GstElement* webrtc, gpointer data) {
  auto* ctx = new OfferCtx{webrtc, stateOf(data)};
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, gst_promise_new_with_change_func(onOfferCreated, ctx, nullptr));
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  // The candidate string belongs to the signal emission, so it is copied before the task is
  // queued.
  toolkit::postToMain([state = stateOf(data), mline, c = std::string(candidate)] {
    if (state->owner && state->owner->onCandidate) state->owner->onCandidate(static_cast<int>(mline), c);
  });
}

void onChannelState(GObject* channel, GParamSpec*, gpointer data) {
  GstWebRTCDataChannelState s{};
  g_object_get(channel, "ready-state", &s, nullptr);
  const char* name = s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN      ? "open"
                     : s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING ? "closing"
                     : s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED  ? "closed"
                                                                  : "connecting";
  // Capturing the bare pointer is enough because name points to a string literal.
  toolkit::postToMain([state = stateOf(data), name] { state->channelState = name; });
}

void onChannelText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  toolkit::postToMain([state = stateOf(data), t = std::string(text ? text : "")] { state->received.push_back(t); });
}

}  // namespace

Offerer::Offerer(OffererOptions options) : _options(std::move(options)), _state(std::make_shared<State>()) {
  _state->owner = this;
  std::string description = "webrtcbin name=offerer bundle-policy=max-bundle ";
  if (_options.video) {
    description += "videotestsrc name=source is-live=true pattern=" + _options.pattern;
    if (_options.pattern == "solid-color") description += " foreground-color=" + std::to_string(_options.foregroundColor);
    description += " ! video/x-raw,width=" + std::to_string(_options.width) + ",height=" + std::to_string(_options.height) +
                   ",framerate=" + std::to_string(_options.fps) + "/1 ! videoconvert ! openh264enc gop-size=" +
                   std::to_string(_options.gopSize) +
                   " ! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency ! ";
    // Either impairment inserts netsim after the payloader, so it acts on RTP packets. With
    // jitterMs 0 and lossPercent 5, delay-probability is 0 and drop-probability is 0.05, giving
    // loss without delay.
    if (_options.jitterMs > 0 || _options.lossPercent > 0)
      description += "netsim delay-distribution=uniform min-delay=0 max-delay=" + std::to_string(_options.jitterMs) +
                     " delay-probability=" + std::to_string(_options.jitterMs > 0 ? 1.0 : 0.0) +
                     " drop-probability=" + std::to_string(_options.lossPercent / 100.0) + " ! ";
    description += "application/x-rtp,media=video,encoding-name=H264,payload=96 ! offerer. ";
  }
  if (_options.audio) {
    description +=
        "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! rtpopuspay ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! offerer. ";
  }
  GError* err = nullptr;
  _pipeline = gst_parse_launch(description.c_str(), &err);
  if (!_pipeline) throw std::runtime_error(std::string("offerer pipeline: ") + (err ? err->message : "?"));
  _webrtc = gst_bin_get_by_name(GST_BIN(_pipeline), "offerer");
  // Null when video is off, as no element is then named source; later uses check for this.
  _source = gst_bin_get_by_name(GST_BIN(_pipeline), "source");
  // Addresses must be registered before gathering begins; with none given, the ICE agent discovers
  // them itself.
  if (!_options.localAddresses.empty()) {
    GObject* ice = nullptr;
    g_object_get(_webrtc, "ice-agent", &ice, nullptr);
    for (const auto& a : _options.localAddresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    }
    g_object_unref(ice);
  }
  connectState(_webrtc, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), _state);
  connectState(_webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), _state);
}

Offerer::~Offerer() {
  // Cleared first so that tasks already queued skip the callbacks. Nothing here locks owner, so
  // destruction belongs on the main loop thread.
  _state->owner = nullptr;
  gst_element_set_state(_pipeline, GST_STATE_NULL);
  if (_channel) {
    // Matching by function is needed because handler ids are not kept. Disconnecting also frees
    // the StateRef held by each connection.
    g_signal_handlers_disconnect_matched(_channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)onChannelState, nullptr);
    g_signal_handlers_disconnect_matched(_channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)onChannelText, nullptr);
    g_object_unref(_channel);
  }
  if (_source) gst_object_unref(_source);
  gst_object_unref(_webrtc);
  gst_object_unref(_pipeline);
}

void Offerer::start() {
  // webrtcbin refuses to create a data channel while in NULL, hence READY first. Creating the
  // channel before PLAYING gets it into the first offer.
  gst_element_set_state(_pipeline, GST_STATE_READY);
  if (_options.dataChannel) {
    g_signal_emit_by_name(_webrtc, "create-data-channel", _options.channelLabel.c_str(), nullptr, &_channel);
    if (_channel) {
      connectState(_channel, "notify::ready-state", G_CALLBACK(onChannelState), _state);
      connectState(_channel, "on-message-string", G_CALLBACK(onChannelText), _state);
    }
  }
  gst_element_set_state(_pipeline, GST_STATE_PLAYING);
}

void Offerer::setAnswer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  // The description takes ownership of message, so freeing answer releases both.
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  g_signal_emit_by_name(_webrtc, "set-remote-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
}

void Offerer::addCandidate(int mline, const std::string& candidate) {
  g_signal_emit_by_name(_webrtc, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
}

void Offerer::sendText(const std::string& text) {
  if (_channel) gst_webrtc_data_channel_send_string(_channel, text.c_str());
}

void Offerer::closeChannel() {
  if (_channel) gst_webrtc_data_channel_close(_channel);
}

// Changes the colour while the pipeline runs, and does nothing without video.
void Offerer::setColor(unsigned argb) {
  if (_source) g_object_set(_source, "foreground-color", argb, nullptr);
}

}  // namespace testpeer
