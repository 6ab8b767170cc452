/*
 * Drives a webrtcbin pipeline as the answering side of a peer connection. GStreamer's signals
 * arrive on its own threads; the handlers there copy what they need and post it to the main loop,
 * where the handle...Report methods change the connection's state and call the client's callbacks.
 * The two sides meet in Shared, which has a mutex and a weak owner, so a late signal finds no
 * connection instead of a dead one. A remote offer must be set before an answer can be created or
 * set and before remote candidates are added. Closing hands the pipeline to Teardown, which stops
 * it on a thread of its own and frees it back on the main loop.
 */
#include "peer_connection_impl.h"

#include <toolkit/main_loop.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "candidate.h"
#include "gst_util.h"
#include "ice_config.h"
#include "log.h"

namespace webrtc {
namespace {

using SharedRef = std::shared_ptr<PeerConnectionImpl::Shared>;

// The reference is to the handler's own heap copy and lasts only as long as the handler stays
// connected. Whatever a posted task needs later is therefore copied out of it, mostly the weak
// owner.
const SharedRef& sharedOf(gpointer data) { return *static_cast<SharedRef*>(data); }

// Each connected handler gets its own SharedRef, deleted when GObject drops the closure. Shared
// thus outlives the connection object for as long as a signal can still fire.
void connectShared(GstElement* element, const char* signal, GCallback cb, const SharedRef& shared) {
  g_signal_connect_data(element, signal, cb, new SharedRef(shared),
                        [](gpointer d, GClosure*) { delete static_cast<SharedRef*>(d); }, GConnectFlags(0));
}

// A GstPromise whose outcome goes to onReply on the thread that replies, or
// to onDropped when it is freed unanswered (webrtcbin stopped first).
struct GstPromiseCtx {
  std::function<void(GstPromiseResult, const GstStructure*)> onReply;
  std::function<void()> onDropped;
  // Whichever of the two callbacks gets here first turns this to true and runs; the other then
  // does nothing. The change function sets it before a reply is handled, so freeing the promise
  // afterwards does not also report it as dropped.
  std::atomic<bool> replied{false};
};

// The caller owns the returned promise and gives up its reference after emitting the signal. The
// context goes with the promise's last reference, so exactly one of onReply and onDropped has had
// its turn by then. Neither may assume the main loop.
GstPromise* gstPromise(std::function<void(GstPromiseResult, const GstStructure*)> onReply,
                       std::function<void()> onDropped) {
  auto* ctx = new GstPromiseCtx{std::move(onReply), std::move(onDropped)};
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* c = static_cast<GstPromiseCtx*>(data);
        if (c->replied.exchange(true)) return;
        // The promise has already changed state when this function is called, so the wait returns
        // at once and only yields the result. The reply belongs to the promise: a callback that
        // needs it later must copy it, as getStats does.
        GstPromiseResult result = gst_promise_wait(p);
        c->onReply(result, result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr);
      },
      ctx,
      [](gpointer data) {
        auto* c = static_cast<GstPromiseCtx*>(data);
        if (!c->replied.exchange(true) && c->onDropped) c->onDropped();
        delete c;
      });
}

// The error of a webrtcbin reply, if it carries one.
std::optional<std::string> replyError(GstPromiseResult result, const GstStructure* reply) {
  // An interrupted or expired promise counts as an error. One answered with no structure, or with
  // a structure without an "error" field, counts as success, since setting a description has
  // nothing else to return.
  if (result != GST_PROMISE_RESULT_REPLIED) return "webrtcbin gave no answer";
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  return takeErrorText(error);
}

std::exception_ptr error(const std::string& text) { return std::make_exception_ptr(WebRtcError(text)); }

// Lets a method refuse a call through the future it returns, so callers handle a broken
// precondition and a refusal by webrtcbin in the same way.
template <class T>
toolkit::Future<T> failed(const std::string& text) {
  return toolkit::Future<T>::ofError(error(text));
}

// Empty items are dropped and blanks are kept: "a,,b" gives "a" and "b", while "a, b" gives "a"
// and " b". Null, as getenv returns for an unset variable, gives an empty list.
std::vector<std::string> splitCommas(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Streaming-thread handlers. They only read GStreamer state and post.

void onStateNotify(GObject* object, GParamSpec* spec, gpointer data) {
  // One handler serves three enum properties, so the property's name travels with the value. The
  // value is read now, not when the signal was raised, so two quick changes can report the same
  // value twice; handleStateReport drops the repeat.
  int value = 0;
  g_object_get(object, spec->name, &value, nullptr);
  std::string name = spec->name;
  toolkit::postToMain([owner = sharedOf(data)->owner, name, value] {
    if (auto self = owner.lock()) self->handleStateReport(name, value);
  });
}

void onIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
  toolkit::postToMain([owner = sharedOf(data)->owner, mline, c = std::string(candidate ? candidate : "")]() mutable {
    if (auto self = owner.lock()) self->handleLocalCandidateReport(mline, std::move(c));
  });
}

void onDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const auto& shared = sharedOf(data);
  auto bridge = bridgeChannel(channel);
  {
    // Listed before the report is posted: if the connection is gone by the time the report runs,
    // Teardown::finish still finds the bridge here and releases it.
    std::lock_guard lock(shared->mutex);
    shared->bridges.push_back(bridge);
  }
  gchar* label = nullptr;
  gint id = -1;
  GstWebRTCDataChannelState state{};
  g_object_get(channel, "label", &label, "id", &id, "ready-state", &state, nullptr);
  std::string labelText = label ? label : "";
  g_free(label);
  toolkit::postToMain([owner = shared->owner, bridge, labelText, id, s = fromGst(state)] {
    if (auto self = owner.lock()) self->handleDataChannelReport(bridge, labelText, id, s);
  });
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  // Only source pads carry received media; webrtcbin's sink pads are for sending.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const auto& shared = sharedOf(data);
  InboundStreamInfo info;
  info.padName = GST_PAD_NAME(pad);
  // Stands for "no m-line known". Both lookups below then miss, so the kind comes from the caps
  // alone, and video without a prepared sink is discarded.
  info.mline = G_MAXUINT;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    g_object_get(transceiver, "mlineindex", &info.mline, nullptr);
    gst_object_unref(transceiver);
  }
  std::string capsMedia;
  // A pad may have no caps yet; the format fields then keep their defaults. The channel count is
  // text in RTP caps, so "2" becomes 2.
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const char* m = gst_structure_get_string(s, "media")) capsMedia = m;
    if (const char* e = gst_structure_get_string(s, "encoding-name")) info.encodingName = e;
    gst_structure_get_int(s, "payload", &info.payloadType);
    gst_structure_get_int(s, "clock-rate", &info.clockRate);
    if (const char* ch = gst_structure_get_string(s, "encoding-params")) info.channels = std::atoi(ch);
    guint ssrc = 0;
    if (gst_structure_get_uint(s, "ssrc", &ssrc)) info.ssrc = ssrc;
    gst_caps_unref(caps);
  }
  std::shared_ptr<VideoSink> video;
  {
    // The lock covers the lookups only. The sink is copied out as a shared_ptr, so it stays alive
    // while the chain is linked without the mutex, even if another thread takes it off the map.
    std::lock_guard lock(shared->mutex);
    if (auto it = shared->kinds.find(info.mline); it != shared->kinds.end()) info.kind = it->second;
    if (auto it = shared->videoSinks.find(info.mline); it != shared->videoSinks.end()) video = it->second;
  }
  // The offer says what an m-line carries; the caps are only a fallback.
  if (info.kind.empty()) info.kind = capsMedia;
  // Each branch links the pad before this handler returns. Video on an m-line without a sink, such
  // as one the offer did not mark as sending, ends in linkDiscard like an unknown kind.
  if (info.kind == "video" && video) linkVideoChain(shared->pipeline, pad, video);
  else if (info.kind == "audio") linkAudioChain(shared->pipeline, pad, shared->audioSink);
  else linkDiscard(shared->pipeline, pad);
  toolkit::postToMain([owner = shared->owner, info = std::move(info)]() mutable {
    if (auto self = owner.lock()) self->handleInboundPadReport(std::move(info));
  });
}

// A transport whose "state" is watched: which kind it is.
struct TransportRef {
  SharedRef shared;
  // One of "dtls", "ice" and "sctp", the words handleTransportReport compares. The watched
  // property is called "state" on all three objects, so the signal alone cannot tell them apart.
  std::string kind;
};

void onTransportState(GObject* object, GParamSpec*, gpointer data) {
  auto* ref = static_cast<TransportRef*>(data);
  int value = 0;
  g_object_get(object, "state", &value, nullptr);
  toolkit::postToMain([owner = ref->shared->owner, kind = ref->kind, value] {
    if (auto self = owner.lock()) self->handleTransportReport(kind, value);
  });
}

// Whether an element is one of the SCTP association's own.
bool isSctpElement(GstObject* object) {
  if (!GST_IS_ELEMENT(object)) return false;
  // The factory tells what an element is; its object name is only a label and may be numbered or
  // chosen freely.
  GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(object));
  const char* name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : nullptr;
  return name && (!std::strcmp(name, "sctpenc") || !std::strcmp(name, "sctpdec"));
}

// The bus watch runs on the main loop.
gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  GError* err = nullptr;
  switch (GST_MESSAGE_TYPE(message)) {
    // An SCTP element's error is passed on directly, not posted, since this already runs on the
    // main loop. It has an effect only if the association had been up; other errors are just
    // logged and leave the connection's state alone.
    case GST_MESSAGE_ERROR:
      // webrtcbin 1.22 leaves its SCTP transport "connected" after the peer
      // aborted the association; the association's elements fail instead.
      if (data && isSctpElement(GST_MESSAGE_SRC(message)))
        if (auto self = sharedOf(data)->owner.lock()) self->handleTransportReport("sctp-error", 0);
      gst_message_parse_error(message, &err, nullptr);
      logLine(std::string("error from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " + takeErrorText(err));
      break;
    case GST_MESSAGE_WARNING:
      gst_message_parse_warning(message, &err, nullptr);
      logLine(std::string("warning from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " + takeErrorText(err));
      break;
    default:
      break;
  }
  // Keeps the watch installed after each message; startTeardown removes it by its source id.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Owns what GStreamer still uses once the connection is closed, until the
// pipeline has stopped.
struct PeerConnectionImpl::Teardown {
  // The reference taken in create, moved here by startTeardown. webrtcbin is a child of the
  // pipeline and goes with it.
  GstElement* pipeline = nullptr;
  SharedRef shared;
  bool done = false;
  // One promise for each close() call made while the pipeline is still stopping; finish settles
  // them together.
  std::vector<toolkit::Promise<void>> waiters;

  // A stats reply still in flight would race rtpsession's shutdown in 1.22.
  static constexpr auto kStatsGrace = std::chrono::seconds(2);

  // The thread and the posted task each hold td, so this object lasts until finish has run even
  // when the connection was destroyed right after starting it.
  static void run(std::shared_ptr<Teardown> td) {
    // Stopping can block on streaming threads: never on the main loop.
    std::thread([td] {
      // Shared is null when create failed before making it. The wait ends as soon as no statistics
      // request is pending, or after the grace time with requests still open; the pipeline is
      // stopped either way. The mutex is free while waiting, so the replies can count themselves
      // down.
      if (td->shared) {
        std::unique_lock lock(td->shared->mutex);
        td->shared->statsDone.wait_for(lock, kStatsGrace, [&] { return td->shared->pendingStats == 0; });
      }
      // The mutex must be released by now. Stopping waits for the streaming threads, and one of
      // them may be in onPadAdded waiting for that same mutex; holding it here would lock both for
      // good.
      if (td->pipeline) gst_element_set_state(td->pipeline, GST_STATE_NULL);
      toolkit::postToMain([td] { td->finish(); });
    }).detach();
  }

  // Main loop: the pipeline is stopped; channels go first, then the element.
  void finish() {
    // The lists are swapped out under the lock and emptied after it, so that releasing a channel
    // or destroying a sink does not run with the mutex held.
    std::vector<std::shared_ptr<ChannelBridge>> bridges;
    std::map<unsigned, std::shared_ptr<VideoSink>> sinks;
    if (shared) {
      std::lock_guard lock(shared->mutex);
      bridges.swap(shared->bridges);
      sinks.swap(shared->videoSinks);
    }
    std::vector<std::pair<GObject*, gulong>> watched;
    if (shared) {
      std::lock_guard lock(shared->mutex);
      watched.swap(shared->watched);
    }
    // A watched transport's handler holds Shared, and Shared holds the transport, so neither would
    // go by itself. Disconnecting drops the first link and the unref gives back the reference
    // taken in watchTransports.
    for (auto& [object, handler] : watched) {
      g_signal_handler_disconnect(object, handler);
      g_object_unref(object);
    }
    for (auto& b : bridges) b->release();
    if (pipeline) gst_object_unref(std::exchange(pipeline, nullptr));
    sinks.clear();
    // Set before the waiters are told, so a close() made in response gets a finished future
    // instead of adding to the list being walked.
    done = true;
    for (auto& w : waiters) w.setValue();
    waiters.clear();
  }
};

// Checks what can be checked before anything is built, so a missing plug-in is reported by name
// here and not as a stream that stays silent later. On success the pipeline is already starting
// and its handlers are connected. Throws WebRtcError.
std::shared_ptr<PeerConnectionImpl> PeerConnectionImpl::create(const RtcConfiguration& configuration,
                                                               const PeerConnectionOptions& options) {
  for (const char* needed : {"webrtcbin", "nicesrc", "nicesink", "dtlsdec", "sctpdec", "decodebin", "appsink"})
    if (!haveElement(needed)) throw WebRtcError(std::string("GStreamer element ") + needed + " is not installed");
  WebrtcbinIceServers servers = toWebrtcbin(configuration.iceServers);

  // The option wins over the environment, and the environment over the default. With an empty
  // option and the variable set to "fakesink" the result is fakesink; an empty variable counts as
  // unset and leads to autoaudiosink.
  std::string audioSink = options.audioSink;
  if (audioSink.empty())
    if (const char* env = std::getenv("ORVIK_WEBRTC_AUDIO_SINK")) audioSink = env;
  if (audioSink.empty()) audioSink = "autoaudiosink";
  if (!haveElement(audioSink.c_str())) throw WebRtcError("sound output element " + audioSink + " is not installed");
  // The environment is read only when the options name no address; the two lists are not merged.
  std::vector<std::string> localAddresses = options.localAddresses;
  if (localAddresses.empty()) localAddresses = splitCommas(std::getenv("ORVIK_WEBRTC_LOCAL_ADDRESSES"));

  // From here on a throw destroys pc, and its destructor hands the half-built pipeline to
  // Teardown. Until _shared is set further down, Teardown gets a null one and has to check for it.
  std::shared_ptr<PeerConnectionImpl> pc(new PeerConnectionImpl());
  // Turns the floating reference into one this object owns. The bin takes over webrtcbin's when it
  // is added, so _webrtc is only borrowed and must not be unreferenced.
  pc->_pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  pc->_webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!pc->_webrtc) throw WebRtcError("cannot make webrtcbin");
  gst_bin_add(GST_BIN(pc->_pipeline), pc->_webrtc);

  GstWebRTCBundlePolicy bundle = GST_WEBRTC_BUNDLE_POLICY_BALANCED;
  if (configuration.bundlePolicy == BundlePolicy::maxBundle) bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  if (configuration.bundlePolicy == BundlePolicy::maxCompat) bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
  g_object_set(pc->_webrtc, "bundle-policy", bundle, "ice-transport-policy",
               configuration.iceTransportPolicy == IceTransportPolicy::relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                             : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               "latency", options.latencyMs, nullptr);
  if (!servers.stunServer.empty()) g_object_set(pc->_webrtc, "stun-server", servers.stunServer.c_str(), nullptr);
  for (const auto& url : servers.ignoredStun) logLine("webrtcbin takes one STUN server; not using " + url);
  // The two lists run in parallel: the entry with credentials goes to webrtcbin, and the one
  // without, at the same index, into the error text.
  for (size_t i = 0; i < servers.turnServers.size(); ++i) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(pc->_webrtc, "add-turn-server", servers.turnServers[i].c_str(), &ok);
    if (!ok) throw WebRtcError("webrtcbin refused the TURN server " + servers.turnUrls[i]);
  }
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pc->_webrtc), "rtpbin")) {
    g_object_set(rtpbin, "drop-on-latency", options.dropOnLatency ? TRUE : FALSE, nullptr);
    gst_object_unref(rtpbin);
  }
  // Without an ICE agent ok stays FALSE, so asking for an address then fails loudly instead of
  // being ignored. The agent's reference is given back before the throw as well as after the loop.
  if (!localAddresses.empty()) {
    GObject* ice = nullptr;
    g_object_get(pc->_webrtc, "ice-agent", &ice, nullptr);
    for (const auto& address : localAddresses) {
      gboolean ok = FALSE;
      if (ice) g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
      if (!ok) {
        if (ice) g_object_unref(ice);
        throw WebRtcError("ICE cannot gather on the address " + address);
      }
    }
    if (ice) g_object_unref(ice);
  }

  auto shared = std::make_shared<Shared>();
  // The owner, the pipeline and the audio sink's name are filled in before the first handler is
  // connected and not changed afterwards, which is why the handlers read them without the mutex.
  // The maps and lists in Shared do need it.
  shared->owner = pc;
  shared->pipeline = GST_BIN(pc->_pipeline);
  shared->audioSink = audioSink;
  pc->_shared = shared;
  connectShared(pc->_webrtc, "notify::connection-state", G_CALLBACK(onStateNotify), shared);
  connectShared(pc->_webrtc, "notify::ice-connection-state", G_CALLBACK(onStateNotify), shared);
  connectShared(pc->_webrtc, "notify::ice-gathering-state", G_CALLBACK(onStateNotify), shared);
  connectShared(pc->_webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidateSignal), shared);
  connectShared(pc->_webrtc, "on-data-channel", G_CALLBACK(onDataChannelSignal), shared);
  connectShared(pc->_webrtc, "pad-added", G_CALLBACK(onPadAdded), shared);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pc->_pipeline));
  pc->_busWatch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, onBusMessage, new SharedRef(shared),
                                        [](gpointer d) { delete static_cast<SharedRef*>(d); });
  gst_object_unref(bus);

  // Started last, with the handlers and the bus watch in place, so no early state change, pad or
  // error goes unseen.
  if (gst_element_set_state(pc->_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw WebRtcError("webrtcbin does not start");
  return pc;
}

// A connection dropped without close() is stopped in the same way. The weak owner has expired by
// now, so reports still queued on the main loop find nobody and do nothing.
PeerConnectionImpl::~PeerConnectionImpl() {
  if (!_closed) startTeardown();
}

void PeerConnectionImpl::startTeardown() {
  // Set first, so that code reached from the steps below already finds the connection closed and
  // does not start a second teardown.
  _closed = true;
  // No event after close, and nothing the client handed in kept alive.
  onConnectionState = nullptr;
  onIceConnectionState = nullptr;
  onIceGatheringState = nullptr;
  onIceCandidate = nullptr;
  onTrack = nullptr;
  onDataChannel = nullptr;
  for (auto& ch : _channels) ch->detach();
  _channels.clear();
  if (_busWatch) g_source_remove(std::exchange(_busWatch, 0));
  _teardown = std::make_shared<Teardown>();
  // Ownership moves to the teardown, while Shared is only shared with it: handlers may still be
  // using Shared on the streaming threads until the pipeline has stopped.
  _teardown->pipeline = std::exchange(_pipeline, nullptr);
  _teardown->shared = _shared;
  _webrtc = nullptr;
  Teardown::run(_teardown);
}

// Can be called repeatedly. The first call starts the teardown and later ones join it; the future
// settles when the pipeline has stopped and been released, or is ready at once if that has already
// happened.
toolkit::Future<void> PeerConnectionImpl::close() {
  if (!_closed) startTeardown();
  if (_teardown->done) return toolkit::Future<void>::ofValue();
  toolkit::Promise<void> p;
  _teardown->waiters.push_back(p);
  return p.future();
}

toolkit::Future<void> PeerConnectionImpl::setRemoteDescription(const SessionDescription& offer) {
  if (_closed) return failed<void>("the peer connection is closed");
  if (offer.type != "offer") return failed<void>("only a remote offer can be set: this peer answers");
  GstSDPMessage* message = nullptr;
  std::vector<RemoteMedia> media;
  std::vector<std::shared_ptr<TrackImpl>> created;
  // What can throw comes before the tracks, sinks and media list are recorded, so a bad offer or a
  // sink that cannot be made leaves those as they were. Until it is handed over below, the parsed
  // message is freed by the handler here.
  try {
    message = parseSdpMessage(offer.sdp);
    OfferRewrite rewrite = normaliseOffer(message);
    for (const auto& note : rewrite.notes) logLine("offer rewritten for webrtcbin: " + note);
    _legacySctp = std::move(rewrite.legacy);
    media = describeMedia(message);
    for (const auto& m : media) {
      if ((m.kind != "audio" && m.kind != "video") || !m.remoteSends || _tracks.count(m.index)) continue;
      std::shared_ptr<VideoSink> sink;
      if (m.kind == "video") sink = createVideoSink();
      auto track = std::make_shared<TrackImpl>(m.trackId, m.kind, m.index, sink);
      if (sink) sink->track = track;
      created.push_back(track);
    }
  } catch (...) {
    if (message) gst_sdp_message_free(message);
    return toolkit::Future<void>::ofError(std::current_exception());
  }
  // The sinks must be known before webrtcbin can announce a pad for them.
  {
    std::lock_guard lock(_shared->mutex);
    for (const auto& m : media) _shared->kinds[m.index] = m.kind;
    for (const auto& t : created)
      if (t->videoSink()) _shared->videoSinks[t->mline()] = t->videoSink();
  }
  for (const auto& t : created) _tracks[t->mline()] = t;
  // The new list takes effect before webrtcbin has agreed, so candidates that follow the offer
  // closely are checked against its m-lines. The old values are kept for forgetTracks in case of a
  // refusal.
  auto previousMedia = _remoteMedia;
  bool hadRemote = _haveRemote;
  _remoteMedia = media;
  _haveRemote = true;

  toolkit::Promise<void> promise;
  auto weak = weak_from_this();
  // Called on whichever thread answers or frees the promise, so all real work is posted to the
  // main loop. It holds the new tracks, and with them their sinks, until the outcome is known.
  auto settle = [weak, promise, created, previousMedia, hadRemote](std::optional<std::string> err) mutable {
    toolkit::postToMain([weak, promise, created, previousMedia, hadRemote, err]() mutable {
      auto self = weak.lock();
      if (!self || self->_closed) {
        promise.setError(error("the peer connection is closed"));
        return;
      }
      if (err) {
        self->forgetTracks(created, previousMedia, hadRemote);
        promise.setError(error("the remote offer was refused: " + *err));
        return;
      }
      // The track events come before the future settles: whoever waits for the future has already
      // been told of the tracks.
      self->announceTracks(created);
      promise.setValue();
    });
  };
  // The description takes over the parsed message, and freeing the description frees both.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  GstPromise* p = gstPromise([settle](GstPromiseResult r, const GstStructure* reply) mutable { settle(replyError(r, reply)); },
                             [settle]() mutable { settle(std::string("webrtcbin stopped")); });
  g_signal_emit_by_name(_webrtc, "set-remote-description", desc, p);
  // webrtcbin holds its own reference while it works. If it gives that up unanswered, the dropped
  // callback settles the future, so the caller is not left waiting.
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);
  return promise.future();
}

// Undoes a refused offer. Only the tracks made for that offer are passed in, so those of earlier
// offers stay in place.
void PeerConnectionImpl::forgetTracks(const std::vector<std::shared_ptr<TrackImpl>>& tracks,
                                      std::vector<RemoteMedia> previousMedia, bool hadRemote) {
  {
    std::lock_guard lock(_shared->mutex);
    for (const auto& t : tracks) _shared->videoSinks.erase(t->mline());
  }
  for (const auto& t : tracks) _tracks.erase(t->mline());
  _remoteMedia = std::move(previousMedia);
  _haveRemote = hadRemote;
}

void PeerConnectionImpl::announceTracks(const std::vector<std::shared_ptr<TrackImpl>>& tracks) {
  // Tracks with one stream id share one stream object.
  std::vector<std::pair<std::shared_ptr<TrackImpl>, std::shared_ptr<MediaStreamImpl>>> events;
  // The streams are filled completely before the first event goes out. With audio and video under
  // one stream id, the handler for the first track already sees both in the stream.
  for (const auto& t : tracks) {
    std::string streamId = "default";
    for (const auto& m : _remoteMedia)
      if (m.index == t->mline()) streamId = m.streamId;
    auto& stream = _streams[streamId];
    if (!stream) stream = std::make_shared<MediaStreamImpl>(streamId);
    stream->add(t);
    events.emplace_back(t, stream);
  }
  for (auto& [track, stream] : events) {
    // Tested on each round because a handler may close the connection, which also clears onTrack.
    if (_closed || !onTrack) return;
    onTrack(TrackEvent{track, {stream}});
  }
}

toolkit::Future<SessionDescription> PeerConnectionImpl::createAnswer() {
  if (_closed) return failed<SessionDescription>("the peer connection is closed");
  if (!_haveRemote) return failed<SessionDescription>("no remote offer to answer");
  // Settled on the thread that replies, not posted. The callback therefore works on a copy of the
  // legacy lines and does not touch this object, which may be gone by then.
  toolkit::Promise<SessionDescription> promise;
  GstPromise* p = gstPromise(
      [promise, legacy = _legacySctp](GstPromiseResult r, const GstStructure* reply) mutable {
        if (auto err = replyError(r, reply)) {
          promise.setError(error("cannot create an answer: " + *err));
          return;
        }
        GstWebRTCSessionDescription* answer = nullptr;
        // This yields a copy of the answer, which has to be freed below; the reply itself stays
        // with the promise.
        if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        if (!answer) {
          promise.setError(error("webrtcbin made no answer"));
          return;
        }
        // An offer in the older data-channel form is answered in that form.
        if (!legacy.empty()) legacyDataChannels(answer->sdp, legacy);
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        promise.setValue(SessionDescription{"answer", text ? text : ""});
        g_free(text);
        gst_webrtc_session_description_free(answer);
      },
      [promise]() mutable { promise.setError(error("the peer connection is closed")); });
  g_signal_emit_by_name(_webrtc, "create-answer", nullptr, p);
  gst_promise_unref(p);
  return promise.future();
}

// Takes the text createAnswer produced. That may be in the older data-channel form, which is meant
// for the remote peer, so it is converted back before webrtcbin gets it.
toolkit::Future<void> PeerConnectionImpl::setLocalDescription(const SessionDescription& answer) {
  if (_closed) return failed<void>("the peer connection is closed");
  if (answer.type != "answer") return failed<void>("only an answer can be the local description: this peer answers");
  if (!_haveRemote) return failed<void>("no remote offer to answer");
  GstSDPMessage* message = nullptr;
  try {
    message = parseSdpMessage(answer.sdp);
  } catch (...) {
    return toolkit::Future<void>::ofError(std::current_exception());
  }
  // webrtcbin reads data channels only in the current form.
  modernDataChannels(message);
  toolkit::Promise<void> promise;
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstPromise* p = gstPromise(
      [promise, weak = weak_from_this()](GstPromiseResult r, const GstStructure* reply) mutable {
        if (auto err = replyError(r, reply)) {
          promise.setError(error("the answer was refused: " + *err));
          return;
        }
        // Both descriptions are set: the transports exist now.
        toolkit::postToMain([weak] {
          if (auto self = weak.lock()) self->watchTransports();
        });
        // The transport watch is posted just before this, and does not depend on what the caller
        // does with the future.
        promise.setValue();
      },
      [promise]() mutable { promise.setError(error("the peer connection is closed")); });
  g_signal_emit_by_name(_webrtc, "set-local-description", desc, p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);
  return promise.future();
}

toolkit::Future<void> PeerConnectionImpl::addIceCandidate(const IceCandidate& candidate) {
  if (_closed) return failed<void>("the peer connection is closed");
  if (!_haveRemote) return failed<void>("no remote description for the ICE candidate");
  // The index must lie in the latest offer: with two m-lines, 0 and 1 are accepted while -1 and 2
  // are refused. The sign is tested first because the comparison is unsigned.
  if (candidate.sdpMLineIndex < 0 || static_cast<size_t>(candidate.sdpMLineIndex) >= _remoteMedia.size())
    return failed<void>("the remote description has no m-line " + std::to_string(candidate.sdpMLineIndex));
  std::string text;
  if (!candidate.candidate.empty()) {
    try {
      text = checkCandidate(candidate.candidate);
    } catch (...) {
      return toolkit::Future<void>::ofError(std::current_exception());
    }
  }
  // An empty text is the remote end of candidates: libnice may then give up
  // on a transport whose checks all failed instead of waiting for more.
  g_signal_emit_by_name(_webrtc, "add-ice-candidate", static_cast<guint>(candidate.sdpMLineIndex), text.c_str());
  // Success means only that the candidate was passed on. The signal returns no verdict, so whether
  // the address is of any use shows up later in the connection states.
  return toolkit::Future<void>::ofValue();
}

toolkit::Future<RtcStatsReport> PeerConnectionImpl::getStats(std::shared_ptr<MediaStreamTrack> selector) {
  if (_closed) return failed<RtcStatsReport>("the peer connection is closed");
  std::optional<unsigned> mline;
  if (selector) {
    auto* track = dynamic_cast<TrackImpl*>(selector.get());
    if (!track) return failed<RtcStatsReport>("the track is not one of this peer connection");
    mline = track->mline();
  }
  toolkit::Promise<RtcStatsReport> promise;
  auto shared = _shared;
  {
    // Counted before the request goes out, so a teardown that starts right afterwards knows to
    // wait for it. Shared is captured by itself, which lets the count come down even when the
    // connection no longer exists.
    std::lock_guard lock(shared->mutex);
    ++shared->pendingStats;
  }
  auto finished = [shared] {
    std::lock_guard lock(shared->mutex);
    --shared->pendingStats;
    shared->statsDone.notify_all();
  };
  GstPromise* p = gstPromise(
      [weak = weak_from_this(), promise, mline, finished](GstPromiseResult r, const GstStructure* reply) mutable {
        // The reply dies with the promise, but the conversion needs the tracks and pads kept on
        // the main loop. The copy is carried there and freed in the posted task whether or not it
        // was used.
        GstStructure* copy = reply && r == GST_PROMISE_RESULT_REPLIED ? gst_structure_copy(reply) : nullptr;
        toolkit::postToMain([weak, promise, mline, copy]() mutable {
          auto self = weak.lock();
          if (!copy || !self || self->_closed) {
            promise.setError(error(copy ? "the peer connection is closed" : "webrtcbin gave no statistics"));
          } else {
            auto inbound = self->inboundSnapshot();
            RtcStatsReport report = convertStats(copy, inbound);
            // A track is matched through its m-line to the SSRCs of the pads seen so far. Before
            // its pad has arrived the list is empty.
            if (mline) {
              std::vector<uint32_t> ssrcs;
              for (const auto& i : inbound)
                if (i.mline == *mline) ssrcs.push_back(i.ssrc);
              narrowToSsrcs(report, ssrcs);
            }
            promise.setValue(std::move(report));
          }
          if (copy) gst_structure_free(copy);
        });
        // Called without waiting for the posted conversion: the teardown only has to outwait
        // webrtcbin's part, and the rest works on the copy.
        finished();
      },
      [promise, finished]() mutable {
        promise.setError(error("the peer connection is closed"));
        finished();
      });
  g_signal_emit_by_name(_webrtc, "get-stats", nullptr, p);
  gst_promise_unref(p);
  return promise.future();
}

// Joins what was noted when each pad appeared with the live counters of its sink. Audio pads get
// just their track's id, since only video has a sink that counts frames.
std::vector<InboundStreamInfo> PeerConnectionImpl::inboundSnapshot() const {
  auto out = _inbound;
  for (auto& info : out) {
    auto it = _tracks.find(info.mline);
    if (it == _tracks.end()) continue;
    info.trackId = it->second->id();
    const auto& sink = it->second->videoSink();
    if (!sink || info.kind != "video") continue;
    info.counted = true;
    info.framesDecoded = sink->frames.load();
    // Must stay ahead of the lock below: framesPerSecond takes the same mutex, which is not
    // recursive, so calling it with the lock held would hang.
    info.framesPerSecond = sink->framesPerSecond();
    std::lock_guard lock(sink->mutex);
    // The size last seen with a frame at the sink, not the one in the newest caps, which may have
    // been announced before any frame of that size arrived.
    info.frameWidth = sink->postedWidth;
    info.frameHeight = sink->postedHeight;
    info.decoderImplementation = sink->decoder;
  }
  return out;
}

void PeerConnectionImpl::watchTransports() {
  // Runs after each accepted answer but does its work once, so a later answer does not connect
  // second handlers to the same transports.
  if (_closed || _transportsWatched || !_webrtc) return;
  _transportsWatched = true;
  std::vector<std::pair<GObject*, std::string>> targets;
  // Bundled m-lines share transports, so an object already listed is skipped. With audio, video
  // and data all on one DTLS transport the list ends with three entries, one each for DTLS, ICE
  // and SCTP, and each state change is reported once.
  auto add = [&](gpointer object, const char* kind) {
    if (!object) return;
    for (const auto& t : targets)
      if (t.first == object) return;
    // Takes a reference that passes to Shared's watched list and is dropped in Teardown::finish.
    // The callers below release only those g_object_get gave them.
    targets.emplace_back(G_OBJECT(g_object_ref(object)), kind);
  };
  auto addDtls = [&](GstWebRTCDTLSTransport* dtls) {
    if (!dtls) return;
    add(dtls, "dtls");
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    add(ice, "ice");
    if (ice) gst_object_unref(ice);
  };
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(_webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers && i < transceivers->len; ++i) {
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "transport", &dtls, nullptr);
    addDtls(dtls);
    if (dtls) gst_object_unref(dtls);
  }
  if (transceivers) g_array_unref(transceivers);
  // Stays null when no data channel was negotiated. Otherwise its DTLS transport is added too, as
  // an offer with data alone may have no transceiver leading to it.
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(_webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    add(sctp, "sctp");
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    addDtls(dtls);
    if (dtls) gst_object_unref(dtls);
    gst_object_unref(sctp);
  }
  for (auto& [object, kind] : targets) {
    gulong handler = g_signal_connect_data(object, "notify::state", G_CALLBACK(onTransportState),
                                           new TransportRef{_shared, kind},
                                           [](gpointer d, GClosure*) { delete static_cast<TransportRef*>(d); },
                                           GConnectFlags(0));
    {
      std::lock_guard lock(_shared->mutex);
      _shared->watched.emplace_back(object, handler);
    }
    // What it is now: it may have moved before the handler was there.
    int value = 0;
    // The value is posted, not handled here, because a report can reach client callbacks that
    // close the connection while this loop is still running. If the handler reports the same state
    // too, the repeat changes nothing.
    g_object_get(object, "state", &value, nullptr);
    toolkit::postToMain([owner = weak_from_this(), kind, value] {
      if (auto self = owner.lock()) self->handleTransportReport(kind, value);
    });
  }
}

void PeerConnectionImpl::handleTransportReport(const std::string& kind, int value) {
  // The first verdict is final: once the peer counts as gone, later reports from the other
  // transports, which tend to fail together, do not raise a second one.
  if (_closed || _peerGone) return;
  // webrtcbin 1.22 folds none of these into its connection state (a closed
  // DTLS transport counts as fine there, SCTP not at all) and has no ICE
  // consent freshness: a peer that closed its side would pass for connected.
  if (kind == "dtls") {
    // A close counts only after the transport had been connected, so going from new to closed is
    // ignored, while connected then closed ends the connection. A DTLS failure counts at any time,
    // since a failed handshake is an end as well.
    if (value == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) _dtlsUp = true;
    else if (value == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
      peerGone("DTLS failed", PeerConnectionState::failed);
    else if (value == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED && _dtlsUp)
      peerGone("the remote peer closed DTLS (close_notify)", PeerConnectionState::closed);
  } else if (kind == "ice") {
    // Failing or closing before ICE ever connected is left to webrtcbin's own connection state,
    // which handleStateReport still passes on at that point.
    if (value == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || value == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
      _iceUp = true;
    else if (_iceUp && value == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
      peerGone("ICE failed", PeerConnectionState::failed);
    else if (_iceUp && value == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
      peerGone("ICE closed", PeerConnectionState::closed);
  } else if (kind == "sctp") {
    if (value == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) _sctpUp = true;
    else if (value == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED && _sctpUp)
      peerGone("the SCTP association ended", PeerConnectionState::closed);
  } else if (kind == "sctp-error") {
    if (_sctpUp) peerGone("the SCTP association failed", PeerConnectionState::closed);
  }
}

void PeerConnectionImpl::peerGone(const std::string& why, PeerConnectionState state) {
  // Set before any callback runs. From here handleStateReport ignores webrtcbin's connection
  // state, which could otherwise turn the connection back to connected.
  _peerGone = true;
  logLine("the remote peer is gone: " + why);
  if (_connectionState != state) {
    _connectionState = state;
    if (onConnectionState) onConnectionState(state);
  }
  // Their handlers may end this connection: walk a copy.
  auto channels = _channels;
  for (auto& ch : channels) {
    // A handler for the state or for an earlier channel may have closed the connection, and then
    // the remaining channels have already been detached.
    if (_closed) return;
    ch->transportLost();
  }
}

void PeerConnectionImpl::handleStateReport(const std::string& property, int value) {
  if (_closed) return;
  if (property == "connection-state") {
    if (_peerGone) return;
    // The number is checked before the cast, which relies on the enum being numbered like
    // webrtcbin's with closed as the last value. An unknown number is dropped.
    if (value < 0 || value > static_cast<int>(PeerConnectionState::closed)) return;
    auto s = static_cast<PeerConnectionState>(value);
    // Callbacks fire only on a real change, which also absorbs the repeats onStateNotify can
    // produce. The state is stored before the callback, so a client that asks from within it sees
    // the new one.
    if (s == _connectionState) return;
    _connectionState = s;
    if (onConnectionState) onConnectionState(s);
  } else if (property == "ice-connection-state") {
    if (value < 0 || value > static_cast<int>(IceConnectionState::closed)) return;
    auto s = static_cast<IceConnectionState>(value);
    if (s == _iceConnectionState) return;
    _iceConnectionState = s;
    if (onIceConnectionState) onIceConnectionState(s);
  } else if (property == "ice-gathering-state") {
    if (value < 0 || value > static_cast<int>(IceGatheringState::complete)) return;
    auto s = static_cast<IceGatheringState>(value);
    if (s == _iceGatheringState) return;
    _iceGatheringState = s;
    if (onIceGatheringState) onIceGatheringState(s);
  }
}

void PeerConnectionImpl::handleLocalCandidateReport(unsigned mline, std::string candidate) {
  if (_closed || candidate.empty()) return;
  IceCandidate c;
  c.candidate = std::move(candidate);
  c.sdpMLineIndex = static_cast<int>(mline);
  // An index outside the current offer leaves the mid unset; the candidate still goes out with its
  // m-line index.
  if (mline < _remoteMedia.size()) c.sdpMid = _remoteMedia[mline].mid;
  if (onIceCandidate) onIceCandidate(c);
}

void PeerConnectionImpl::handleDataChannelReport(std::shared_ptr<ChannelBridge> bridge, std::string label, int id,
                                                 DataChannelState state) {
  if (_closed) return;
  // The order matters: the client gets the channel first and can set its handlers, then the state
  // read on the streaming thread is applied, and last come the reports that waited in the bridge.
  // Any other order could deliver an opening or a message before anyone listens.
  auto channel = std::make_shared<DataChannelImpl>(bridge, std::move(label), id);
  bridge->impl = channel;
  bridge->created = true;
  // Kept while the connection lives, as a browser keeps an open channel
  // alive when the page lets go of it.
  _channels.push_back(channel);
  if (onDataChannel) onDataChannel(channel);
  channel->applyState(state);
  // The waiting list is emptied before it is walked, so a report that adds to it does not disturb
  // the loop.
  for (auto& report : std::exchange(bridge->early, {})) report(*channel);
}

void PeerConnectionImpl::handleInboundPadReport(InboundStreamInfo info) {
  if (_closed) return;
  // The pad's name is the key: a pad that comes again under the same name replaces its old entry,
  // so the statistics do not list it twice.
  std::erase_if(_inbound, [&](const InboundStreamInfo& i) { return i.padName == info.padName; });
  _inbound.push_back(std::move(info));
}

}  // namespace webrtc
