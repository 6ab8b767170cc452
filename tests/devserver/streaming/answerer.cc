/*
 * Answers a WebRTC offer with webrtcbin and records what the peer sends, so that a test can look
 * at it. takeOffer() sets the remote description, has an answer made and stores its text or a
 * failure. GStreamer calls back on its own threads, so most results travel through postToMain and
 * are written to the Answerer on the main loop. Decoded pictures and the frame and buffer counts
 * skip that path and use a mutex and atomics. Both routes go through the Shared block, which
 * outlives the Answerer while a callback still holds it.
 */
#include "answerer.h"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>

#include "loop.h"

namespace streamtest {

// Signal handlers and posted lambdas hold this block by shared_ptr. One that runs late finds a
// null owner instead of a destroyed Answerer.
struct Answerer::Shared {
  Answerer* owner = nullptr;  // main loop only
  GstElement* pipeline = nullptr;
  // Guards picture, which a streaming thread writes and lastPicture() reads.
  mutable std::mutex mutex;
  Picture picture;
  Answerer* counters = nullptr;  // for the atomics, valid while the pipeline runs
  std::atomic<size_t> nextChannel{0};
};

namespace {

using SharedRef = std::shared_ptr<Answerer::Shared>;

// Gives the handler its own heap copy of the reference, which the destroy notifier deletes when
// the handler is disconnected or the object dies. Shared holds only raw pointers, so this makes no
// reference cycle.
void connectShared(gpointer object, const char* signal, GCallback cb, const SharedRef& shared) {
  g_signal_connect_data(object, signal, cb, new SharedRef(shared),
                        [](gpointer d, GClosure*) { delete static_cast<SharedRef*>(d); }, GConnectFlags(0));
}

// The reference belongs to the connected handler, so code that runs later, such as a posted
// lambda, must copy it.
const SharedRef& sharedOf(gpointer data) { return *static_cast<SharedRef*>(data); }

struct ChannelRef {
  SharedRef shared;
  size_t index;
};

// Reads the state on the calling thread and posts it. Several signals lead here for one change, so
// repeated reports are normal.
void reportState(GstWebRTCDataChannel* channel, const ChannelRef& ref) {
  GstWebRTCDataChannelState s{};
  g_object_get(channel, "ready-state", &s, nullptr);
  const char* name = s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN      ? "open"
                     : s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING ? "closing"
                     : s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED  ? "closed"
                                                                  : "connecting";
  postToMain([shared = ref.shared, index = ref.index, name = std::string(name)] {
    if (!shared->owner) return;
    auto& c = shared->owner->channelAt(index);
    // Reports may be posted in another order than the states were read, so a state only moves
    // forward. After "closing" (2), a late "open" (1) is dropped.
    auto rank = [](const std::string& s) { return s == "connecting" ? 0 : s == "open" ? 1 : s == "closing" ? 2 : 3; };
    if (rank(name) > rank(c.state)) c.state = name;
  });
}

// Like connectShared, but for any data type: the handler owns a copy that is deleted with the
// connection.
template <class Data>
void connectWith(gpointer object, const char* signal, GCallback cb, Data data) {
  g_signal_connect_data(object, signal, cb, new Data(std::move(data)),
                        [](gpointer d, GClosure*) { delete static_cast<Data*>(d); }, GConnectFlags(0));
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const SharedRef& shared = sharedOf(data);
  // The index is taken on arrival, before the main loop has an entry for the channel, so every
  // later report about it names the same slot.
  size_t index = shared->nextChannel.fetch_add(1);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::string l = label ? label : "";
  g_free(label);
  // This reference passes to the posted lambda and from there to Channel::object, which ~Answerer
  // releases.
  g_object_ref(channel);
  // Posted before the handlers are connected, so that it reaches the main
  // loop ahead of anything they post.
  postToMain([shared, channel, l, index] {
    if (!shared->owner) {
      // With the Answerer gone nobody takes over the reference, so it is dropped here.
      g_object_unref(channel);
      return;
    }
    Channel& c = shared->owner->channelAt(index);
    c.object = channel;
    c.label = l;
  });
  ChannelRef r{shared, index};
  connectWith(channel, "notify::ready-state", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer d) {
                reportState(GST_WEBRTC_DATA_CHANNEL(o), *static_cast<ChannelRef*>(d));
              }),
              r);
  connectWith(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer d) {
                reportState(ch, *static_cast<ChannelRef*>(d));
              }),
              r);
  connectWith(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer d) {
                reportState(ch, *static_cast<ChannelRef*>(d));
              }),
              r);
  connectWith(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer d) {
                auto* cr = static_cast<ChannelRef*>(d);
                // The text is valid only during the signal, so it is copied before posting.
                postToMain([shared = cr->shared, index = cr->index, t = std::string(text ? text : "")] {
                  if (shared->owner) shared->owner->channelAt(index).texts.push_back(t);
                });
              }),
              r);
  // A remote channel may arrive open, its open already fired.
  reportState(channel, r);
}

// Runs on a streaming thread. It returns GST_FLOW_OK even for an unusable sample, so one bad frame
// does not stop the stream.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto* shared = static_cast<Answerer::Shared*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  // Caps and buffer are borrowed from the sample and must not be used after it is released below.
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  int w = 0, h = 0;
  if (caps) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
  }
  GstMapInfo map;
  if (buffer && w > 0 && h > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // RGB rows are padded to 4 bytes.
    size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
    Picture p;
    p.width = w;
    p.height = h;
    p.rgb.resize(static_cast<size_t>(w) * h * 3);
    // Copies rows without their padding and stops where the buffer ends; rows not reached stay
    // zero.
    for (int y = 0; y < h && (y + 1) * stride <= map.size; ++y)
      std::copy_n(map.data + y * stride, static_cast<size_t>(w) * 3, p.rgb.begin() + static_cast<long>(y) * w * 3);
    gst_buffer_unmap(buffer, &map);
    // The copying is done before the lock is taken, so readers wait only for a move. The count
    // goes up after the picture is stored, so whoever sees the new count finds this picture or a
    // newer one.
    std::lock_guard lock(shared->mutex);
    shared->picture = std::move(p);
    if (shared->counters) shared->counters->videoFrames.fetch_add(1);
    // A test waiting in the main loop looks at the count only when woken.
    g_main_context_wakeup(nullptr);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// webrtcbin adds a source pad for incoming media. Video gets a decoding branch; anything else,
// including a pad without caps, goes to a sink that discards it.
void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const SharedRef& shared = sharedOf(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  std::string media;
  if (caps) {
    if (const char* m = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")) media = m;
    gst_caps_unref(caps);
  }
  // A named decoder: decodebin links its output only once it has seen data,
  // which a bin added to a running pipeline does not wait for.
  std::string decoder = "avdec_h264";
  // The lookup only tells whether the decoder is installed; the reference it returns is dropped at
  // once.
  if (GstElementFactory* f = gst_element_factory_find("avdec_h264"))
    gst_object_unref(f);
  else
    decoder = "openh264dec";
  // The video sink keeps just the newest picture and drops older ones, so a slow reader cannot
  // hold up the stream. sync=false hands buffers on without waiting for the clock.
  std::string description =
      media == "video" ? "queue ! rtph264depay ! h264parse ! " + decoder +
                             " ! videoconvert ! video/x-raw,format=RGB ! "
                             "appsink name=pictures sync=false max-buffers=1 drop=true"
                       : "queue ! fakesink name=sound sync=false";
  GError* err = nullptr;
  // TRUE turns the unlinked queue input into a ghost pad of the bin, the "sink" pad linked at the
  // end.
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &err);
  if (!bin) {
    g_clear_error(&err);
    return;
  }
  gst_bin_add(GST_BIN(shared->pipeline), bin);
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "pictures")) {
    // Zero-initialised, so the callbacks not set here stay null.
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, shared.get(), nullptr);
    gst_object_unref(sink);
  }
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sound")) {
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    // fakesink offers no sample callback like appsink's, so a probe on its input counts the
    // buffers and lets them pass.
    gst_pad_add_probe(
        sinkPad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
          auto* s = static_cast<Answerer::Shared*>(d);
          if (s->counters) s->counters->audioBuffers.fetch_add(1);
          g_main_context_wakeup(nullptr);
          return GST_PAD_PROBE_OK;
        },
        shared.get(), nullptr);
    gst_object_unref(sinkPad);
    gst_object_unref(sink);
  }
  // The pipeline is already playing while a new bin starts out stopped. Raising its state before
  // linking keeps the first buffers from meeting an inactive pad.
  gst_element_sync_state_with_parent(bin);
  GstPad* binSink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, binSink);
  gst_object_unref(binSink);
}

}  // namespace

Answerer::Answerer() : _shared(std::make_shared<Shared>()) {
  _pipeline = gst_pipeline_new(nullptr);
  // Turns the floating reference into an owned one, which the destructor releases. _webrtc needs
  // none of its own, as the pipeline keeps it alive.
  gst_object_ref_sink(_pipeline);
  _webrtc = gst_element_factory_make("webrtcbin", "answerer");
  gst_bin_add(GST_BIN(_pipeline), _webrtc);
  g_object_set(_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 50, nullptr);
  GObject* ice = nullptr;
  g_object_get(_webrtc, "ice-agent", &ice, nullptr);
  gboolean ok = FALSE;
  // Naming one address limits ICE to loopback instead of all network interfaces.
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
  g_object_unref(ice);
  // Filled in before the handlers are connected and the pipeline starts, so no callback sees a
  // half-made block.
  _shared->owner = this;
  _shared->counters = this;
  _shared->pipeline = _pipeline;
  connectShared(_webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                  postToMain([shared = sharedOf(d), mline, t = std::string(c ? c : "")] {
                    if (shared->owner) shared->owner->candidates.push_back(Candidate{static_cast<int>(mline), t});
                  });
                }),
                _shared);
  connectShared(_webrtc, "notify::connection-state", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer d) {
                  GstWebRTCPeerConnectionState s{};
                  g_object_get(o, "connection-state", &s, nullptr);
                  // The enum class must be referenced during the lookup. The nick is a short name
                  // such as "connected", copied before the class is released.
                  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE));
                  GEnumValue* v = g_enum_get_value(klass, s);
                  std::string nick = v ? v->value_nick : "?";
                  g_type_class_unref(klass);
                  postToMain([shared = sharedOf(d), nick] {
                    if (shared->owner) shared->owner->connectionState = nick;
                  });
                }),
                _shared);
  connectShared(_webrtc, "on-data-channel", G_CALLBACK(onDataChannel), _shared);
  connectShared(_webrtc, "pad-added", G_CALLBACK(onPadAdded), _shared);
  gst_element_set_state(_pipeline, GST_STATE_PLAYING);
}

Answerer::~Answerer() {
  // Clearing the owner first turns lambdas still queued on the main loop into no-ops. This must
  // happen on the main loop, where they test it.
  _shared->owner = nullptr;
  // Stopped before the channels go: dropping one under a running webrtcbin
  // is a use-after-free in 1.22.0.
  gst_element_set_state(_pipeline, GST_STATE_NULL);
  // Cleared only now, because streaming threads use this pointer without a lock until the pipeline
  // has stopped.
  _shared->counters = nullptr;
  for (auto& c : channels)
    if (c.object) g_object_unref(c.object);
  gst_object_unref(_pipeline);
}

// Grows the list on demand, so a report can come before the channel's label. Growing may move the
// elements, so do not keep the returned reference across another call.
Channel& Answerer::channelAt(size_t index) {
  if (channels.size() <= index) channels.resize(index + 1);
  return channels[index];
}

Picture Answerer::lastPicture() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->picture;
}

// Returns before the answer exists. It arrives later on the main loop, in answer or, when none was
// made, in failure.
void Answerer::takeOffer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  // The description takes ownership of the parsed message, so freeing the offer frees both.
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  struct Ctx {
    SharedRef shared;
    GstElement* webrtc;
  };
  // Each promise deletes its own context, so the inner one gets a copy, not this pointer.
  auto* ctx = new Ctx{_shared, _webrtc};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        auto* c = static_cast<Ctx*>(d);
        // The promise is already settled when this function runs, so the wait does not block.
        gst_promise_wait(p);
        GstPromise* answerPromise = gst_promise_new_with_change_func(
            [](GstPromise* ap, gpointer d2) {
              auto* c2 = static_cast<Ctx*>(d2);
              GstWebRTCSessionDescription* answer = nullptr;
              // An interrupted or expired promise leaves answer null, which ends as an empty text
              // and so as a failure.
              if (gst_promise_wait(ap) == GST_PROMISE_RESULT_REPLIED)
                if (const GstStructure* reply = gst_promise_get_reply(ap))
                  gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
              std::string text;
              if (answer) {
                g_signal_emit_by_name(c2->webrtc, "set-local-description", answer, nullptr);
                gchar* t = gst_sdp_message_as_text(answer->sdp);
                text = t;
                g_free(t);
                gst_webrtc_session_description_free(answer);
              }
              postToMain([shared = c2->shared, text] {
                if (!shared->owner) return;
                if (text.empty())
                  shared->owner->failure = "webrtcbin made no answer";
                else
                  shared->owner->answer = text;
              });
            },
            new Ctx(*c), [](gpointer d2) { delete static_cast<Ctx*>(d2); });
        g_signal_emit_by_name(c->webrtc, "create-answer", nullptr, answerPromise);
        // Drops only the local reference; webrtcbin holds its own until it has replied.
        gst_promise_unref(answerPromise);
      },
      ctx, [](gpointer d) { delete static_cast<Ctx*>(d); });
  g_signal_emit_by_name(_webrtc, "set-remote-description", offer, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
}

void Answerer::addCandidate(int mline, const std::string& candidate) {
  g_signal_emit_by_name(_webrtc, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
}

// Refuses a channel that is unknown, has no object yet or is not open. The state is the one last
// recorded on the main loop, so call this there. True means the text was accepted for sending, not
// that the peer has it.
bool Answerer::send(size_t channel, const std::string& text) {
  if (channel >= channels.size() || !channels[channel].object || channels[channel].state != "open") return false;
  return gst_webrtc_data_channel_send_string_full(channels[channel].object, text.c_str(), nullptr);
}

}  // namespace streamtest
