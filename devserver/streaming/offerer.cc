/*
 * Streams a generated picture, and on request a tone, to one WebRTC peer through webrtcbin, and
 * reports offers, candidates, states and messages through callbacks. Signals from GStreamer's
 * threads enter through Hooks, which copy what they need and post it to the main loop, where the
 * handlers change the object's state. Each posted closure reaches the object through a shared Link
 * whose owner is cleared on destruction. The order is construct, start, pass the offer on, then
 * setAnswer and addCandidate. Destruction hands the pipeline to a separate thread to stop.
 */
#include "devserver/streaming/offerer.h"

#include <gst/sctp/sctpsendmeta.h>
#include <gst/sdp/sdp.h>

#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace devserver::streaming {

// What the closures handed to GStreamer hold: the offerer, read and cleared
// on the main loop only; and what the association's sending side saw and
// must do, shared with its streaming thread.
struct Offerer::Link {
  // Set at the end of the constructor and cleared first in the destructor. A closure that finds it
  // null drops its work and frees whatever it carries.
  Offerer* owner = nullptr;

  std::mutex sctpMutex;
  // The ports and the verification tag of the association's last packet
  // out: what an ABORT to the peer carries.
  uint8_t sctpHeader[8] = {};
  // sctpHeader means something only once this is true; closePeer will not build an ABORT before
  // that.
  bool sctpSeen = false;
  // The peer is gone: nothing more leaves the association.
  bool sctpSilenced = false;
};

namespace {

using LinkRef = std::shared_ptr<Offerer::Link>;

// Runs `fn` on the main loop, always later, never inside the caller: some
// webrtcbin signals fire on the main loop in the middle of our own calls.
void postToMain(std::function<void()> fn) {
  // The default priority, in place of the lower idle one, keeps a busy main loop from putting
  // these off. Closures of equal priority run in the order posted, which keeps candidates and
  // channel reports in sequence.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Each connection owns its own heap copy of the data, deleted when the handler is disconnected or
// the object is finalized. With a LinkRef as data, the Link therefore stays valid for as long as
// the signal can still fire.
template <class Data>
void connectWith(gpointer object, const char* signal, GCallback cb, Data data) {
  g_signal_connect_data(object, signal, cb, new Data(std::move(data)),
                        [](gpointer d, GClosure*) { delete static_cast<Data*>(d); }, GConnectFlags(0));
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The text
// is copied out first, and a null error is accepted.
std::string takeErrorText(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The lookup returns a reference even when only presence matters, so it has to be given back.
bool haveElement(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// The class must stay referenced while the nick is read from it. A value the enum does not know
// comes out as its decimal number.
std::string enumNick(GType type, int value) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* v = g_enum_get_value(klass, value);
  std::string nick = v ? v->value_nick : std::to_string(value);
  g_type_class_unref(klass);
  return nick;
}

const char* channelStateName(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return "open";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return "closing";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return "closed";
    default: return "connecting";
  }
}

// Orders the names from channelStateName so that progress can be compared as numbers; a name not
// listed here ranks as closed, 3.
int stateRank(const std::string& s) {
  return s == "connecting" ? 0 : s == "open" ? 1 : s == "closing" ? 2 : 3;
}

// Pipelines of offerers already gone, stopping on a thread of their own:
// stopping webrtcbin can block on its streaming threads, and letting go of a
// data channel before its pipeline has stopped is a use-after-free in 1.22.0.
struct Teardown {
  GstElement* pipeline = nullptr;
  std::vector<GstWebRTCDataChannel*> channels;
  std::vector<GstElement*> elements;
  // Joined in release before the references go, which guarantees that the pipeline has reached its
  // stopped state by then.
  std::thread thread;
  // Both the closure posted by the teardown thread and drainTeardowns may get to the same record;
  // the second one finds this set and returns.
  bool released = false;
};
// Holds each teardown until it is released, so that drainTeardowns can finish those whose posted
// closure has not run.
std::list<std::shared_ptr<Teardown>> gTeardowns;  // main loop only

// The order matters: join the thread, then drop the channels, then the named elements, and the
// pipeline last. When the teardown thread's own closure calls this, the stop is already over and
// the join is short; from drainTeardowns it may block until the stop completes.
void release(const std::shared_ptr<Teardown>& td) {
  if (td->released) return;
  if (td->thread.joinable()) td->thread.join();
  for (auto* c : td->channels) g_object_unref(c);
  for (auto* e : td->elements) gst_object_unref(e);
  if (td->pipeline) gst_object_unref(td->pipeline);
  td->released = true;
  gTeardowns.remove(td);
}

// The index is the channel's position in both _channels and _channelObjects. Entries are only ever
// appended while the offerer lives, so an index held by a signal handler stays correct.
struct ChannelRef {
  LinkRef link;
  int index;
};

std::string str(const char* s) { return s ? s : ""; }

// The getter returns a pointer to the section inside the message, so dropping const here lets the
// edits below change the message itself and not a copy.
GstSDPMedia* mediaAt(GstSDPMessage* message, guint i) {
  return const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
}

void dropAttribute(GstSDPMedia* media, const char* key) {
  // Walks from the last attribute to the first, because removing one shifts those after it; going
  // forward would skip the second of two neighbours with the same key.
  for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;)
    if (!std::strcmp(gst_sdp_media_get_attribute(media, a)->key, key)) gst_sdp_media_remove_attribute(media, a);
}

void onlyFormat(GstSDPMedia* media, const std::string& format) {
  while (gst_sdp_media_formats_len(media) > 0) gst_sdp_media_remove_format(media, 0);
  gst_sdp_media_add_format(media, format.c_str());
}

// The alphabet is the 64 characters ICE allows in its credentials, and the range's upper bound is
// exclusive, so the index runs from 0 to 63. The lengths used below, 8 and 24, meet ICE's minimums
// of 4 for the fragment and 22 for the password.
std::string randomToken(size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string out;
  for (size_t i = 0; i < length; ++i) out += kAlphabet[g_random_int_range(0, 64)];
  return out;
}

// Parses, lets `edit` change the message and writes it out again; a text
// that does not parse is left as it is.
template <class Edit>
std::string editSdp(const std::string& sdp, Edit edit) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                   message) != GST_SDP_OK) {
    gst_sdp_message_free(message);
    return sdp;
  }
  edit(message);
  gchar* text = gst_sdp_message_as_text(message);
  // Falls back to the input if the message cannot be written out, so that a caller gets a usable
  // text either way.
  std::string out = text ? text : sdp;
  g_free(text);
  gst_sdp_message_free(message);
  return out;
}

// The transport is the third field: "candidate:1 1 TCP ..." reads as "candidate:1", "1" and "TCP".
// With fewer fields the transport stays empty and the answer is false. The comparison ignores
// case.
bool isTcpCandidate(const std::string& candidate) {
  std::istringstream in(candidate);
  std::string foundation, component, transport;
  in >> foundation >> component >> transport;
  return g_ascii_strcasecmp(transport.c_str(), "tcp") == 0;
}

// The elements of that factory anywhere inside the bin, each with a reference.
std::vector<GstElement*> elementsOf(GstElement* bin, const char* factory) {
  std::vector<GstElement*> out;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        // The iterator's value holds its own reference, dropped by the reset below, so a match
        // needs another one for the caller, who must unref every element returned.
        if (f && !g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory))
          out.push_back(GST_ELEMENT(gst_object_ref(e)));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The bin changed during the walk, which now starts over. The elements found so far are
        // let go first; otherwise they would be listed twice and their references lost.
        for (auto* e : out) gst_object_unref(e);
        out.clear();
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

}  // namespace

// The streaming-thread side: these only read GStreamer state and post.
struct Offerer::Hooks {
  // Asks webrtcbin for an offer and returns without waiting. The promise's callback runs when the
  // reply is there and posts it to the main loop, where handleOffer takes it on. The promise owns
  // its own copy of the link, since the signal's copy may be gone by then.
  static void negotiationNeeded(GstElement* webrtc, gpointer data) {
    auto* link = new LinkRef(*static_cast<LinkRef*>(data));
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer d) {
          GstWebRTCSessionDescription* offer = nullptr;
          std::string failure = "webrtcbin made no offer";
          // The callback fires once the promise is settled, so this wait returns at once and only
          // tells a reply from an interrupted or expired promise.
          if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
            const GstStructure* reply = gst_promise_get_reply(p);
            if (reply && gst_structure_has_field(reply, "error")) {
              GError* e = nullptr;
              gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
              failure = takeErrorText(e);
            } else if (reply) {
              gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
            }
          }
          // The offer read from the reply is our own copy, and its ownership travels with the
          // closure: handleOffer frees it, or the branch for a missing owner does.
          postToMain([link = *static_cast<LinkRef*>(d), offer, failure] {
            if (link->owner)
              link->owner->handleOffer(offer, failure);
            else if (offer)
              gst_webrtc_session_description_free(offer);
          });
        },
        link, [](gpointer d) { delete static_cast<LinkRef*>(d); });
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
  }

  static void iceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    // The candidate text belongs to the emitter and may be gone when the closure runs, so it is
    // copied here.
    postToMain([link = *static_cast<LinkRef*>(data), mline, c = std::string(candidate ? candidate : "")] {
      if (link->owner) link->owner->sendCandidate(static_cast<int>(mline), c);
    });
  }

  // Serves all three connection state notifications; the properties are enums, which fit an int.
  // The value is read here, at the time of the change, and the name travels with it so that
  // handleProperty can tell them apart.
  static void property(GObject* object, GParamSpec* spec, gpointer data) {
    int value = 0;
    g_object_get(object, spec->name, &value, nullptr);
    postToMain([link = *static_cast<LinkRef*>(data), name = std::string(spec->name), value] {
      if (link->owner) link->owner->handleProperty(name, value);
    });
  }

  // Reads state and id together on the calling thread and posts them. The id stays -1 while the
  // channel has no stream yet, which handleChannelReport takes as nothing to store.
  static void reportChannel(GstWebRTCDataChannel* channel, const ChannelRef& ref) {
    GstWebRTCDataChannelState state{};
    gint id = -1;
    g_object_get(channel, "ready-state", &state, "id", &id, nullptr);
    postToMain([link = ref.link, index = ref.index, state, id] {
      if (link->owner) link->owner->handleChannelReport(index, state, id);
    });
  }

  static void channelNotify(GObject* channel, GParamSpec*, gpointer data) {
    reportChannel(GST_WEBRTC_DATA_CHANNEL(channel), *static_cast<ChannelRef*>(data));
  }

  static void channelSignal(GstWebRTCDataChannel* channel, gpointer data) {
    reportChannel(channel, *static_cast<ChannelRef*>(data));
  }

  static void channelText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    const auto& ref = *static_cast<ChannelRef*>(data);
    postToMain([link = ref.link, index = ref.index, t = std::string(text ? text : "")]() mutable {
      if (link->owner) link->owner->handleChannelMessage(index, std::move(t), false);
    });
  }

  // Copies the bytes out because the GBytes is the emitter's. A null one becomes an empty binary
  // message, so it is still counted and delivered.
  static void channelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    const auto& ref = *static_cast<ChannelRef*>(data);
    std::string b;
    if (bytes) {
      gsize size = 0;
      const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      b.assign(p, size);
    }
    postToMain([link = ref.link, index = ref.index, b = std::move(b)]() mutable {
      if (link->owner) link->owner->handleChannelMessage(index, std::move(b), true);
    });
  }

  // Only reports the text; a change of the channel's state comes separately through the notify and
  // close handlers.
  static void channelError(GstWebRTCDataChannel*, GError* error, gpointer data) {
    postToMain([link = static_cast<ChannelRef*>(data)->link,
                text = std::string(error && error->message ? error->message : "unknown error")] {
      if (link->owner && link->owner->_events.error) link->owner->_events.error("data channel: " + text);
    });
  }

  // The bus watch runs on the main loop already.
  static gboolean bus(GstBus*, GstMessage* message, gpointer data) {
    Offerer* self = static_cast<LinkRef*>(data)->get()->owner;
    // The watch stays installed even after an error or without an owner. The destructor removes it
    // by the id in _busWatch, and that id must still name a live source then.
    if (!self || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
    GError* err = nullptr;
    gst_message_parse_error(message, &err, nullptr);
    std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + takeErrorText(err);
    if (self->_events.error) self->_events.error(text);
    return G_SOURCE_CONTINUE;
  }
};

Offerer::Offerer(OffererConfig config, Events events)
    : _config(std::move(config)), _events(std::move(events)), _link(std::make_shared<Link>()) {
  // nicesrc, nicesink, dtlssrtpenc and sctpenc do not appear in the description below: webrtcbin
  // makes them itself. Checking them here turns a missing plugin into a named error at
  // construction, before any session depends on it.
  std::vector<const char*> needed = {"webrtcbin", "nicesrc",   "nicesink",  "dtlssrtpenc", "sctpenc",
                                     "videotestsrc", "videoconvert", "openh264enc", "h264parse", "rtph264pay"};
  if (_config.audio)
    for (const char* n : {"audiotestsrc", "audioconvert", "audioresample", "opusenc", "rtpopuspay"}) needed.push_back(n);
  for (const char* name : needed)
    if (!haveElement(name)) throw std::runtime_error(std::string("GStreamer element ") + name + " is not installed");

  const std::string w = std::to_string(_config.width), h = std::to_string(_config.height),
                    f = std::to_string(_config.fps);
  // The leaky queue holds two pictures at most and drops the oldest, so a slow encoder costs
  // frames and not growing delay. Stamping forces I420 because FrameStamper draws in no other
  // format. The encoder takes bits per second: 2500 kbit/s becomes 2500000, multiplied in 64 bits
  // so that a large setting does not overflow an int. The key frame distance equals the frame
  // rate, and config-interval=-1 repeats the H.264 parameter sets with each key frame, so a client
  // can start decoding at any of them.
  std::string description = "webrtcbin name=webrtc bundle-policy=max-bundle ";
  description += "videotestsrc name=source is-live=true pattern=" + _config.pattern +
                 " foreground-color=" + std::to_string(_config.argb) + " ! video/x-raw," +
                 (_config.stamp ? "format=I420," : "") + "width=" + w + ",height=" + h +
                 ",framerate=" + f + "/1 ! videoconvert ! queue max-size-buffers=2 leaky=downstream ! " +
                 // A key frame each second, so that a client that lost one
                 // recovers soon; screen usage and low complexity, as a
                 // desktop stream wants.
                 "openh264enc name=encoder usage-type=screen complexity=low rate-control=bitrate bitrate=" +
                 std::to_string(static_cast<int64_t>(_config.bitrateKbps) * 1000) + " gop-size=" + f +
                 " ! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency ! "
                 "application/x-rtp,media=video,encoding-name=H264,payload=96 ! webrtc. ";
  if (_config.audio)
    description +=
        "audiotestsrc is-live=true wave=sine freq=440 volume=0.2 ! audioconvert ! audioresample ! opusenc ! "
        "rtpopuspay ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! webrtc. ";

  GError* err = nullptr;
  _pipeline = gst_parse_launch(description.c_str(), &err);
  // The parser can return a pipeline and an error together for recoverable problems, so only a
  // null pipeline counts as failure.
  if (!_pipeline) throw std::runtime_error("cannot build the media pipeline: " + takeErrorText(err));
  if (err) g_error_free(err);  // a warning about a missing property, for instance
  // Turns the floating reference from the parser into one we own; release gives it back at the
  // end.
  gst_object_ref_sink(_pipeline);
  // These three lookups each return a reference, kept for the object's lifetime and passed to the
  // teardown by the destructor.
  _webrtc = gst_bin_get_by_name(GST_BIN(_pipeline), "webrtc");
  _source = gst_bin_get_by_name(GST_BIN(_pipeline), "source");
  _encoder = gst_bin_get_by_name(GST_BIN(_pipeline), "encoder");
  // The probe sits right behind the source, before the pipeline starts, so the first picture is
  // stamped 0. A picture the leaky queue drops later has used up its number, and a reader sees a
  // gap.
  if (_config.stamp) {
    GstPad* raw = gst_element_get_static_pad(_source, "src");
    _stamper = FrameStamper::attach(raw);
    gst_object_unref(raw);
  }

  GObject* ice = nullptr;
  g_object_get(_webrtc, "ice-agent", &ice, nullptr);
  for (const auto& address : _config.localAddresses) {
    gboolean ok = FALSE;
    if (ice) g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
    if (!ok) {
      // A constructor that throws gets no destructor call, so everything acquired so far is
      // released by hand. The pipeline has not been started, which is why it can go here without a
      // teardown thread.
      if (ice) g_object_unref(ice);
      for (GstElement* e : {_webrtc, _source, _encoder})
        if (e) gst_object_unref(e);
      gst_object_unref(_pipeline);
      throw std::runtime_error("ICE cannot gather on " + address);
    }
  }
  if (ice) g_object_unref(ice);

  // The server only sends; saying so keeps webrtcbin from asking for a new
  // negotiation once the client has answered "recvonly".
  GArray* transceivers = nullptr;
  // The transceivers exist already, because linking the payloaders to webrtcbin in the description
  // created them. The directions have to be set before the first offer is made from them.
  g_signal_emit_by_name(_webrtc, "get-transceivers", &transceivers);
  if (transceivers) {
    for (guint i = 0; i < transceivers->len; ++i)
      g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    g_array_unref(transceivers);
  }

  // Set only after the last step that can throw, so no closure ever sees an owner whose
  // construction failed.
  _link->owner = this;
  connectWith(_webrtc, "on-negotiation-needed", G_CALLBACK(Hooks::negotiationNeeded), _link);
  connectWith(_webrtc, "on-ice-candidate", G_CALLBACK(Hooks::iceCandidate), _link);
  connectWith(_webrtc, "notify::connection-state", G_CALLBACK(Hooks::property), _link);
  connectWith(_webrtc, "notify::ice-connection-state", G_CALLBACK(Hooks::property), _link);
  connectWith(_webrtc, "notify::ice-gathering-state", G_CALLBACK(Hooks::property), _link);
  watchSctpOut();
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
  // The watch gets its own LinkRef, freed when the source is removed, so a late bus message finds
  // a valid Link.
  _busWatch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, Hooks::bus, new LinkRef(_link),
                                     [](gpointer d) { delete static_cast<LinkRef*>(d); });
  gst_object_unref(bus);
}

Offerer::~Offerer() {
  // Comes first: closures already waiting in the main loop, and those that signals still post
  // while the pipeline stops, then find no owner and do nothing.
  _link->owner = nullptr;
  if (_busWatch) g_source_remove(_busWatch);
  auto td = std::make_shared<Teardown>();
  // Channels, elements and pipeline all move to the teardown record, which from here on holds the
  // only references this object had.
  td->pipeline = std::exchange(_pipeline, nullptr);
  td->channels = std::move(_channelObjects);
  for (GstElement* e : {_webrtc, _source, _encoder})
    if (e) td->elements.push_back(e);
  gTeardowns.push_back(td);
  // The blocking stop runs here, off the main loop. The closure it posts then joins this thread
  // and drops the references; if the loop no longer runs, drainTeardowns has to do that.
  td->thread = std::thread([td] {
    gst_element_set_state(td->pipeline, GST_STATE_NULL);
    postToMain([td] { release(td); });
  });
}

void Offerer::drainTeardowns() {
  // Works on a copy because release removes each entry from gTeardowns, which would invalidate the
  // iteration. Call it on the main loop's thread; it blocks until the pipelines have stopped.
  auto pending = gTeardowns;
  for (auto& td : pending) release(td);
}

void Offerer::start() {
  if (_started) return;
  _started = true;
  // webrtcbin accepts no data channel in the NULL state, so the pipeline goes to READY first, and
  // to PLAYING only after the channel exists.
  gst_element_set_state(_pipeline, GST_STATE_READY);
  // Made before the first offer, so that the offer carries the SCTP section
  // and later channels need no new negotiation.
  if (_config.dataChannel) openChannel(_config.label);
  if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE && _events.error)
    _events.error("the media pipeline does not start");
}

void Offerer::addChannel(GstWebRTCDataChannel* channel, const std::string& label) {
  // The index is taken before the two vectors grow, so the first channel gets 0. Both vectors must
  // be extended together, since every later lookup uses one index for both.
  int index = static_cast<int>(_channels.size());
  _channelObjects.push_back(channel);
  ChannelInfo info{index, label};
  _channels.push_back(info);
  ChannelRef ref{_link, index};
  connectWith(channel, "notify::ready-state", G_CALLBACK(Hooks::channelNotify), ref);
  // 1.22 may skip the notify for the open of a channel that was opened
  // while nobody listened; the signal covers it.
  connectWith(channel, "on-open", G_CALLBACK(Hooks::channelSignal), ref);
  connectWith(channel, "on-close", G_CALLBACK(Hooks::channelSignal), ref);
  connectWith(channel, "on-message-string", G_CALLBACK(Hooks::channelText), ref);
  connectWith(channel, "on-message-data", G_CALLBACK(Hooks::channelData), ref);
  connectWith(channel, "on-error", G_CALLBACK(Hooks::channelError), ref);
  // A channel made on a running association may open on webrtcbin's thread
  // before the handlers above were connected, and then no signal is left to
  // tell. Its state now is reported once; reports only ever move forward.
  Hooks::reportChannel(channel, ref);
}

void Offerer::openChannel(const std::string& label) {
  GstWebRTCDataChannel* channel = nullptr;
  // The signal returns a reference that addChannel keeps in _channelObjects. Null options leave
  // the channel at its defaults, ordered and reliable.
  g_signal_emit_by_name(_webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
  if (!channel) {
    if (_events.error) _events.error("webrtcbin made no data channel \"" + label + "\"");
    return;
  }
  addChannel(channel, label);
}

void Offerer::handleOffer(GstWebRTCSessionDescription* offer, const std::string& failure) {
  if (!offer) {
    if (_events.error) _events.error("cannot make an offer: " + failure);
    return;
  }
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  // Only the text sent to the client is reshaped; webrtcbin gets its own unchanged offer as the
  // local description, because it knows nothing of the other form.
  std::string sdp = shapeOffer(text ? text : "", _config.shape);
  g_free(text);
  // Remembered so that setAnswer and addCandidate can check against it. It is 0 before the first
  // offer, and those checks are skipped then.
  _mediaCount = static_cast<int>(gst_sdp_message_medias_len(offer->sdp));
  ++_offers;
  // A copy that outlives this object: the offer callback may destroy the offerer, and the test
  // after it must read the link and not a member.
  auto link = _link;
  if (_config.shape.candidatesAfterOffer) {
    // Gathered first, then the offer, then every candidate on its own.
    _heldOffer = sdp;
    g_signal_emit_by_name(_webrtc, "set-local-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    // Gathering may have finished for an earlier offer, and handleProperty acts on its completion
    // only once, so a later offer has to be released here.
    if (_gatheringDone) releaseHeldOffer();
    return;
  }
  // The offer leaves before the local description is set: the candidates
  // that setting it brings must not overtake it on the socket.
  if (_events.offer) _events.offer(sdp);
  if (link->owner) g_signal_emit_by_name(_webrtc, "set-local-description", offer, nullptr);
  gst_webrtc_session_description_free(offer);
}

// Returns a text for faults that can be seen at once, and nothing when the answer was handed to
// webrtcbin. A refusal by webrtcbin itself comes later, through the error event.
std::optional<std::string> Offerer::setAnswer(const std::string& answerSdp) {
  // webrtcbin reads data channels only in the current form.
  const std::string sdp = _config.shape.legacyDataChannel ? currentDataChannelForm(answerSdp) : answerSdp;
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                   message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    // Until the session description is built, the message is ours to free on each early return;
    // afterwards the description owns it and frees it along with itself.
    gst_sdp_message_free(message);
    return std::string("the answer is not an SDP description with media");
  }
  int media = static_cast<int>(gst_sdp_message_medias_len(message));
  if (_mediaCount && media != _mediaCount) {
    gst_sdp_message_free(message);
    return "the answer has " + std::to_string(media) + " media sections, the offer " + std::to_string(_mediaCount);
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        std::string failure;
        if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
          failure = "webrtcbin gave no reply";
        } else if (const GstStructure* reply = gst_promise_get_reply(p);
                   reply && gst_structure_has_field(reply, "error")) {
          GError* e = nullptr;
          gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
          failure = takeErrorText(e);
        }
        if (failure.empty()) return;
        postToMain([link = *static_cast<LinkRef*>(d), failure] {
          if (link->owner && link->owner->_events.error) link->owner->_events.error("the answer was refused: " + failure);
        });
      },
      new LinkRef(_link), [](gpointer d) { delete static_cast<LinkRef*>(d); });
  // Does not wait for the result. The promise keeps its own LinkRef, so its callback may run after
  // this offerer is gone.
  g_signal_emit_by_name(_webrtc, "set-remote-description", answer, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(answer);
  return std::nullopt;
}

std::optional<std::string> Offerer::addCandidate(int mline, const std::string& candidate) {
  // webrtcbin takes the index unsigned, so a negative one must be stopped here. An offer with 3
  // sections accepts 0 to 2.
  if (mline < 0 || (_mediaCount && mline >= _mediaCount))
    return "mline_index " + std::to_string(mline) + " names no m-line of the offer";
  g_signal_emit_by_name(_webrtc, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
  return std::nullopt;
}

bool Offerer::send(const std::string& text) {
  // Messages go through the newest channel only, and its state is the last one reported on the
  // main loop. A channel opened a moment ago therefore refuses text until its report has been
  // handled.
  if (_channels.empty() || _channels.back().state != "open") return false;
  GError* error = nullptr;
  if (text.empty()) {
    // webrtcbin 1.22 cannot send an empty message (its empty SCTP message
    // ends the channel), and it swaps the protocol's two "empty" identifiers;
    // this writes what other stacks write: one zero byte under 56.
    if (!sendEmptyText(_channelObjects.back(), _channels.back().id)) {
      if (_events.error) _events.error("data channel refused an empty text");
      return false;
    }
    ++_channels.back().sent;
    return true;
  }
  if (!gst_webrtc_data_channel_send_string_full(_channelObjects.back(), text.c_str(), &error)) {
    if (_events.error) _events.error("data channel refused a message: " + takeErrorText(error));
    return false;
  }
  ++_channels.back().sent;
  return true;
}

// Finds the appsrc that feeds the given stream by following each one's output to the association's
// sink pad, then pushes one prepared buffer into it. False means that no source matched or that
// the push was not accepted.
bool Offerer::sendEmptyText(GstWebRTCDataChannel*, int streamId) {
  // The channel's own source feeds the association's sink pad of its stream.
  bool sent = false;
  // Stream 1 is looked for as "sink_1". Without an id yet the number is -1, and the match below
  // excludes that explicitly.
  std::string pad = "sink_" + std::to_string(streamId);
  for (GstElement* src : elementsOf(_webrtc, "appsrc")) {
    GstPad* out = gst_element_get_static_pad(src, "src");
    GstPad* peer = out ? gst_pad_get_peer(out) : nullptr;
    // Through the ghost pads of the bins in between.
    for (int hop = 0; peer && hop < 8 && GST_IS_PROXY_PAD(peer); ++hop) {
      // Each pass replaces the pad by the next one and gives up the old reference, so one
      // reference at most is held. The hop limit bounds the walk, and a missing link ends it with
      // null.
      GstPad* next = nullptr;
      if (GST_IS_GHOST_PAD(peer)) {
        next = gst_ghost_pad_get_target(GST_GHOST_PAD(peer));  // into a bin
      } else if (GstPad* ghost = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(peer)))) {
        next = gst_pad_get_peer(ghost);  // out of a bin, through its ghost pad
        gst_object_unref(ghost);
      }
      gst_object_unref(peer);
      peer = next;
    }
    // After a hit the loop goes on without sending, since the remaining elements still carry
    // references that must be dropped.
    if (!sent && peer && streamId >= 0 && pad == GST_PAD_NAME(peer)) {
      static const guint8 kZero = 0;
      GstBuffer* buffer = gst_buffer_new_memdup(&kZero, 1);
      // 56 is the WebRTC protocol identifier for an empty string; a receiver discards the zero
      // byte and delivers an empty text. TRUE asks for ordered delivery, like the channel's other
      // messages.
      gst_sctp_buffer_add_send_meta(buffer, 56, TRUE, GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE, 0);
      GstFlowReturn ret = GST_FLOW_ERROR;
      g_signal_emit_by_name(src, "push-buffer", buffer, &ret);
      // The push-buffer signal takes no ownership of the buffer, unlike the C function for the
      // same job, so our reference is dropped here.
      gst_buffer_unref(buffer);
      sent = ret == GST_FLOW_OK;
    }
    if (peer) gst_object_unref(peer);
    if (out) gst_object_unref(out);
    gst_object_unref(src);
  }
  return sent;
}

bool Offerer::closeChannel() {
  // Rank 0 or 1 means connecting or open; a channel already closing or closed is refused. The
  // recorded state does not change here but when webrtcbin reports it.
  if (_channels.empty() || stateRank(_channels.back().state) > 1) return false;
  gst_webrtc_data_channel_close(_channelObjects.back());
  return true;
}

bool Offerer::setBitrate(int kbps) {
  if (!_encoder || kbps <= 0) return false;
  // The encoder's property counts bits per second, so 2500 becomes 2500000. It is set on the
  // running element and needs no new negotiation.
  g_object_set(_encoder, "bitrate", static_cast<guint>(kbps) * 1000u, nullptr);
  _config.bitrateKbps = kbps;
  return true;
}

void Offerer::setColor(uint32_t argb) {
  _config.argb = argb;
  // videotestsrc reads the colour while running, so the change shows in the pictures it makes from
  // then on.
  if (_source) g_object_set(_source, "foreground-color", argb, nullptr);
}

void Offerer::handleChannelReport(int index, GstWebRTCDataChannelState state, int id) {
  if (index < 0 || index >= static_cast<int>(_channels.size())) return;
  ChannelInfo& info = _channels[index];
  // Stored before the state is compared, because a report that brings no progress in state may
  // still be the first to carry the stream id.
  if (id >= 0) info.id = id;
  std::string name = channelStateName(state);
  // The notify and the signal both report a change; states only go forward.
  if (stateRank(name) <= stateRank(info.state)) return;
  info.state = name;
  if (_events.channelState) _events.channelState(info);
}

void Offerer::handleChannelMessage(int index, std::string bytes, bool binary) {
  if (index < 0 || index >= static_cast<int>(_channels.size())) return;
  // Counted even when nobody listens, and before the callback, so that the info passed to it
  // includes this message.
  ++_channels[index].received;
  if (_events.channelMessage) _events.channelMessage(_channels[index], bytes, binary);
}

void Offerer::sendCandidate(int mline, const std::string& candidate) {
  if (!_config.shape.tcpCandidates && isTcpCandidate(candidate)) return;
  // While an offer is held, its candidates wait behind it in arrival order. releaseHeldOffer sends
  // them through this same method once the offer is out, so the copies per section are made then.
  if (_config.shape.candidatesAfterOffer && _heldOffer) {
    _heldCandidates.emplace_back(mline, candidate);
    return;
  }
  if (!_events.candidate) return;
  // With 3 sections and a candidate for section 0, the listener gets it for 0 first and then again
  // for 1 and 2.
  _events.candidate(mline, candidate);
  // A stack with a transport per section gathers for each of them.
  if (_config.shape.perSectionIce)
    for (int m = 0; m < _mediaCount; ++m)
      if (m != mline) _events.candidate(m, candidate);
}

void Offerer::releaseHeldOffer() {
  if (!_heldOffer) return;
  std::string sdp = std::move(*_heldOffer);
  // Must be cleared before the candidates are replayed; otherwise sendCandidate would see an offer
  // still held and queue them again.
  _heldOffer.reset();
  if (_events.offer) _events.offer(sdp);
  for (auto& [mline, candidate] : std::exchange(_heldCandidates, {})) {
    if (!_link->owner) return;
    sendCandidate(mline, candidate);
  }
}

std::string Offerer::shapeOffer(const std::string& sdp, const OfferShape& shape) {
  // With neither option set the text passes through untouched, without being parsed and rewritten.
  if (!shape.perSectionIce && !shape.legacyDataChannel) return sdp;
  return editSdp(sdp, [&](GstSDPMessage* message) {
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
      GstSDPMedia* media = mediaAt(message, i);
      // The first section keeps webrtcbin's real credentials and each later one gets fresh random
      // ones, so that the offer looks like one with a separate transport per section.
      if (shape.perSectionIce && i > 0) {
        dropAttribute(media, "ice-ufrag");
        dropAttribute(media, "ice-pwd");
        gst_sdp_media_add_attribute(media, "ice-ufrag", randomToken(8).c_str());
        gst_sdp_media_add_attribute(media, "ice-pwd", randomToken(24).c_str());
      }
      if (shape.legacyDataChannel && str(media->media) == "application" && gst_sdp_media_formats_len(media) == 1 &&
          str(gst_sdp_media_get_format(media, 0)) == "webrtc-datachannel") {
        // Rewrites format "webrtc-datachannel" with sctp-port 5000 into protocol DTLS/SCTP, format
        // "5000" and the attribute "sctpmap:5000 webrtc-datachannel 1024". The port has to be read
        // before its attribute is dropped; 5000, the customary one, stands in when there is none.
        std::string port = str(gst_sdp_media_get_attribute_val(media, "sctp-port"));
        if (port.empty()) port = "5000";
        gst_sdp_media_set_proto(media, "DTLS/SCTP");
        onlyFormat(media, port);
        dropAttribute(media, "sctp-port");
        dropAttribute(media, "max-message-size");
        gst_sdp_media_add_attribute(media, "sctpmap", (port + " webrtc-datachannel 1024").c_str());
      }
    }
  });
}

// The reverse of the data channel rewrite in shapeOffer, applied to answers so that webrtcbin can
// read them. Sections of any other kind or protocol are left alone, so an answer already in the
// current form passes unharmed.
std::string Offerer::currentDataChannelForm(const std::string& sdp) {
  return editSdp(sdp, [](GstSDPMessage* message) {
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
      GstSDPMedia* media = mediaAt(message, i);
      if (str(media->media) != "application" || str(media->proto) != "DTLS/SCTP" ||
          gst_sdp_media_formats_len(media) != 1)
        continue;
      // The old format is the port number. It is copied into a string because onlyFormat frees the
      // text it comes from.
      std::string port = str(gst_sdp_media_get_format(media, 0));
      gst_sdp_media_set_proto(media, "UDP/DTLS/SCTP");
      onlyFormat(media, "webrtc-datachannel");
      dropAttribute(media, "sctpmap");
      gst_sdp_media_add_attribute(media, "sctp-port", port.c_str());
    }
  });
}

namespace {

// CRC32c (Castagnoli), as SCTP's checksum.
uint32_t crc32c(const uint8_t* data, size_t size) {
  // Works bit by bit from the low end with the reflected polynomial. The subtraction gives all
  // ones when the lowest bit is set and zero otherwise, so the polynomial is applied without a
  // branch. The ASCII text "123456789" gives e3069283.
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// An SCTP packet with one ABORT chunk and no cause, in the association's
// ports and with the tag its peer expects (so the T bit stays clear).
std::vector<uint8_t> abortPacket(const uint8_t header[8]) {
  // 12 bytes of common header and 4 of chunk header. The first 8 are the two ports and the tag;
  // bytes 8 to 11 hold the checksum and must still be zero while it is computed.
  std::vector<uint8_t> p(16, 0);
  std::memcpy(p.data(), header, 8);
  p[12] = 6;  // ABORT
  p[15] = 4;  // chunk length
  uint32_t sum = crc32c(p.data(), p.size());
  // The checksum goes out least significant byte first.
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return p;
}

GstPadProbeReturn onSctpOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& link = **static_cast<std::shared_ptr<Offerer::Link>*>(data);
  // Runs on the association's streaming thread, while closePeer reads the header and sets the
  // silence from others, hence the lock.
  std::lock_guard lock(link.sctpMutex);
  if (link.sctpSilenced) return GST_PAD_PROBE_DROP;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  uint8_t header[8];
  // An INIT carries tag 0; every later packet the peer's.
  if (buffer && gst_buffer_get_size(buffer) >= 12 && gst_buffer_extract(buffer, 0, header, 8) == 8 &&
      (header[4] | header[5] | header[6] | header[7])) {
    // Overwritten by each packet that carries a tag, so the ABORT uses the latest one; the test
    // for 12 bytes makes sure a whole common header is there.
    std::memcpy(link.sctpHeader, header, 8);
    link.sctpSeen = true;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void Offerer::watchSctpOut() {
  // webrtcbin makes its association's elements once the descriptions are
  // set, on its own thread.
  connectWith(_webrtc, "deep-element-added",
              G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                // The signal fires for every element added at any depth, so all but the SCTP
                // encoder are passed over. The constructor connects it before the pipeline starts,
                // which puts the probe in place before the first packet.
                GstElementFactory* f = gst_element_get_factory(element);
                if (!f || g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "sctpenc")) return;
                if (GstPad* src = gst_element_get_static_pad(element, "src")) {
                  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, onSctpOut,
                                    new LinkRef(*static_cast<LinkRef*>(data)),
                                    [](gpointer d) { delete static_cast<LinkRef*>(d); });
                  gst_object_unref(src);
                }
              }),
              LinkRef(_link));
}

// Ends the connection from this side so that the peer notices: by an SCTP ABORT, a DTLS
// close_notify or both in that order. It returns a text when it refuses; otherwise the work
// continues on a thread after the call has returned.
std::optional<std::string> Offerer::closePeer(const std::string& how) {
  if (how != "sctp" && how != "dtls" && how != "both") return std::string("how must be \"sctp\", \"dtls\" or \"both\"");
  if (_peerClosed) return std::string("the peer connection is closed already");
  std::vector<GstElement*> sctp, dtls;
  if (how != "dtls") sctp = elementsOf(_webrtc, "sctpenc");
  if (how != "sctp") dtls = elementsOf(_webrtc, "dtlsenc");
  std::vector<uint8_t> abort;
  if (!sctp.empty()) {
    std::lock_guard lock(_link->sctpMutex);
    if (_link->sctpSeen) abort = abortPacket(_link->sctpHeader);
  }
  // Everything asked for must be available before anything is changed: "both" fails if either part
  // is missing. _peerClosed is still false then, so the caller can try again later.
  if ((how != "dtls" && abort.empty()) || (how != "sctp" && dtls.empty())) {
    for (auto* e : sctp) gst_object_unref(e);
    for (auto* e : dtls) gst_object_unref(e);
    return std::string("the peer connection has no such transport yet");
  }
  _peerClosed = true;
  // Stopping webrtcbin's own association from outside races its pads'
  // tasks (sctpdec 1.22 crashed so); instead the peer is sent an ABORT of
  // our making, as a closed socket would send, and our side falls silent:
  // nothing more leaves the association and nothing reaches it.
  if (!sctp.empty())
    for (GstElement* dec : elementsOf(_webrtc, "sctpdec")) {
      if (GstPad* sink = gst_element_get_static_pad(dec, "sink")) {
        // Both single buffers and buffer lists are dropped, since incoming data may arrive as
        // either.
        gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        gst_object_unref(sink);
      }
      gst_object_unref(dec);
    }
  // Off the main loop: both wait on webrtcbin's streaming threads.
  std::thread([link = _link, sctp, dtls, abort] {
    for (auto* e : sctp) {
      GstPad* src = gst_element_get_static_pad(e, "src");
      GstPad* peer = src ? gst_pad_get_peer(src) : nullptr;
      {
        std::lock_guard lock(link->sctpMutex);
        // Set before the ABORT goes out, so that no packet of the association can follow it. The
        // lock ends before the push, so the streaming thread is not held up by it.
        link->sctpSilenced = true;
      }
      // Into what the association's packets go to, past our own probe.
      if (peer) gst_pad_chain(peer, gst_buffer_new_memdup(abort.data(), abort.size()));
      if (peer) gst_object_unref(peer);
      if (src) gst_object_unref(src);
    }
    // The ABORT travels inside DTLS, so with "both" it gets a moment to leave before the
    // close_notify ends that layer.
    if (!sctp.empty() && !dtls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The end of the stream into the DTLS encoder is its close_notify.
    for (auto* e : dtls)
      gst_element_foreach_sink_pad(
          e,
          [](GstElement*, GstPad* pad, gpointer) -> gboolean {
            // Returning TRUE makes the iteration go on to the next sink pad, so each input of the
            // encoder gets the end of stream.
            gst_pad_send_event(pad, gst_event_new_eos());
            return TRUE;
          },
          nullptr);
    // Gives back the references elementsOf added. The detached thread relies on these and on its
    // copy of the link, never on the offerer, which may be destroyed meanwhile.
    for (auto* e : sctp) gst_object_unref(e);
    for (auto* e : dtls) gst_object_unref(e);
  }).detach();
  return std::nullopt;
}

void Offerer::handleProperty(const std::string& name, int value) {
  if (name == "ice-gathering-state") {
    // The flag lets only the first completion release a held offer; handleOffer looks at it for
    // offers that come later. Gathering changes are not passed on to the listener.
    if (value == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !_gatheringDone) {
      _gatheringDone = true;
      releaseHeldOffer();
    }
    return;
  }
  std::string nick;
  if (name == "connection-state") {
    nick = enumNick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, value);
    // Two quick changes can both read the newer value by the time their notifications run, so a
    // repeated state is swallowed here and the listener hears it once.
    if (nick == _connectionState) return;
    _connectionState = nick;
  } else if (name == "ice-connection-state") {
    nick = enumNick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, value);
    if (nick == _iceState) return;
    _iceState = nick;
  } else {
    return;
  }
  if (_events.peerState) _events.peerState(name, nick);
}

}  // namespace devserver::streaming
