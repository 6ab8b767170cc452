#include "media.h"

#include <algorithm>

#include <toolkit/main_loop.h>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "frame_presenter.h"
#include "gst_util.h"
#include "log.h"
#include "video_renderer_impl.h"
#include "webrtc/types.h"

namespace webrtc {
namespace {

constexpr int64_t kFpsWindowUs = 1000000;
// Threads for decoding and for scaling each frame: enough to finish a 1080p
// frame well within a frame's time, without a thread per core.
constexpr int kVideoThreads = 4;

void trimOld(std::deque<int64_t>& times, int64_t now) {
  while (!times.empty() && now - times.front() > kFpsWindowUs) times.pop_front();
}

GstPadProbeReturn onSinkData(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto held = static_cast<std::weak_ptr<VideoSink>*>(data)->lock();
  if (!held) return GST_PAD_PROBE_OK;
  auto& sink = *held;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      GstVideoInfo vi;
      if (caps && gst_video_info_from_caps(&vi, caps)) {
        std::lock_guard lock(sink.mutex);
        sink.width = GST_VIDEO_INFO_WIDTH(&vi);
        sink.height = GST_VIDEO_INFO_HEIGHT(&vi);
      }
    }
    return GST_PAD_PROBE_OK;
  }
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  sink.frames.fetch_add(1, std::memory_order_relaxed);
  int w = 0, h = 0;
  bool changed = false;
  {
    std::lock_guard lock(sink.mutex);
    int64_t now = g_get_monotonic_time();
    sink.recentFrames.push_back(now);
    trimOld(sink.recentFrames, now);
    if (sink.width != sink.postedWidth || sink.height != sink.postedHeight) {
      sink.postedWidth = w = sink.width;
      sink.postedHeight = h = sink.height;
      changed = true;
    }
  }
  if (changed) {
    toolkit::postToMain([track = sink.track, w, h] {
      if (auto t = track.lock()) t->frameSizeChanged(w, h);
    });
  }
  return GST_PAD_PROBE_OK;
}

void deleteSinkRef(gpointer data) { delete static_cast<std::shared_ptr<VideoSink>*>(data); }

// Frames are converted and scaled to the widget's size in one pass on the
// streaming thread, so that the widget paints them 1:1. Scaled by the widget
// instead, each frame is filtered on the main loop (cairo's downscale, most
// of the client's CPU at 1080p), and the picture waits for it.
void onWidgetAllocated(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto held = static_cast<std::weak_ptr<VideoSink>*>(data)->lock();
  if (!held || !held->fit) return;
  const int scale = gtk_widget_get_scale_factor(widget);
  const int w = allocation->width * scale, h = allocation->height * scale;
  if (w < 2 || h < 2 || (w == held->fitWidth && h == held->fitHeight)) return;
  held->fitWidth = w;
  held->fitHeight = h;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h,
                                      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(held->fit, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// decodebin tells which decoder it picked; the statistics report it.
void onDecodeElement(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto& sink = **static_cast<std::shared_ptr<VideoSink>*>(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  if (!klass || !g_strrstr(klass, "Decoder")) return;
  // A decoder that starts on a missed key frame, or meets a lost packet,
  // asks the sender for a key frame at once (a PLI) and shows nothing
  // broken meanwhile; otherwise the picture stays grey until the sender's
  // next key frame, which a desktop stream may send rarely.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "automatic-request-sync-points"))
    g_object_set(element, "automatic-request-sync-points", TRUE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "discard-corrupted-frames"))
    g_object_set(element, "discard-corrupted-frames", TRUE, nullptr);
  // Frame threading holds one frame per thread before the first leaves
  // (latency) and a decoding context each (memory); slices are decoded in
  // parallel without either cost, and a few threads serve any slice count a
  // desktop encoder sends. libav's default is a thread per core.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "thread-type"))
    gst_util_set_object_arg(G_OBJECT(element), "thread-type", "slice");
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
    g_object_set(element, "max-threads", std::min(kVideoThreads, static_cast<int>(g_get_num_processors())), nullptr);
  std::lock_guard lock(sink.mutex);
  sink.decoder = GST_OBJECT_NAME(factory);
}

// decodebin's decoded pad goes to the first element of the output part.
void onDecodedPad(GstElement*, GstPad* pad, gpointer data) {
  GstElement* next = static_cast<GstElement*>(data);
  GstPad* sinkPad = gst_element_get_static_pad(next, "sink");
  if (!gst_pad_is_linked(sinkPad)) {
    GstPadLinkReturn r = gst_pad_link(pad, sinkPad);
    if (r != GST_PAD_LINK_OK) logLine(std::string("cannot link decoded media: ") + gst_pad_link_get_name(r));
  }
  gst_object_unref(sinkPad);
}

GstElement* make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) logLine(std::string("missing GStreamer element ") + factory);
  return e;
}

GstElement* leakyQueue(guint maxBuffers, guint64 maxTime) {
  GstElement* q = make("queue");
  if (q)
    g_object_set(q, "leaky", 2 /* downstream: drop the oldest */, "max-size-buffers", maxBuffers, "max-size-bytes", 0u,
                 "max-size-time", maxTime, nullptr);
  return q;
}

// Adds the elements, links them in order, links pad to the first, brings
// them to the pipeline's state (last first, so data meets ready elements).
bool addChain(GstBin* pipeline, GstPad* pad, const std::vector<GstElement*>& chain, bool decodebinFirst) {
  for (auto* e : chain)
    if (!e) return false;
  for (auto* e : chain) gst_bin_add(pipeline, e);
  for (size_t i = decodebinFirst ? 1 : 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      logLine("cannot link the receive chain");
      return false;
    }
  }
  if (decodebinFirst) {
    g_signal_connect_data(chain[0], "pad-added", G_CALLBACK(onDecodedPad), gst_object_ref(chain[1]),
                          [](gpointer d, GClosure*) { gst_object_unref(d); }, GConnectFlags(0));
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
  GstPad* first = gst_element_get_static_pad(chain[0], "sink");
  GstPadLinkReturn r = gst_pad_link(pad, first);
  gst_object_unref(first);
  if (r != GST_PAD_LINK_OK) {
    logLine(std::string("cannot link a received stream: ") + gst_pad_link_get_name(r));
    return false;
  }
  return true;
}

}  // namespace

VideoSink::~VideoSink() {
  // The widget, and a gtksink that holds one, may only go on the main loop.
  GstElement* s = sink;
  GstElement* f = fit;
  GtkWidget* w = widget;
  auto release = [s, f, w, p = std::move(presenter)]() mutable {
    if (w) g_object_unref(w);
    if (s) gst_object_unref(s);
    if (f) gst_object_unref(f);
    p.reset();
  };
  if (toolkit::onMainThread()) release();
  else toolkit::postToMain(release);
}

double VideoSink::framesPerSecond() {
  std::lock_guard lock(mutex);
  trimOld(recentFrames, g_get_monotonic_time());
  return static_cast<double>(recentFrames.size()) * 1e6 / static_cast<double>(kFpsWindowUs);
}

namespace {

// Streaming thread: the newest frame goes to the X server at once.
GstFlowReturn onSample(GstAppSink* appsink, gpointer data) {
  GstSample* sample = gst_app_sink_try_pull_sample(appsink, 0);
  if (!sample) return GST_FLOW_OK;
  auto presenter = static_cast<std::weak_ptr<FramePresenter>*>(data)->lock();
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo vi;
  GstVideoFrame frame;
  if (presenter && caps && buffer && gst_video_info_from_caps(&vi, caps) &&
      gst_video_frame_map(&frame, &vi, buffer, GST_MAP_READ)) {
    presenter->present(frame);
    gst_video_frame_unmap(&frame);
  }
  gst_sample_unref(sample);
  // A picture that cannot be shown stops nothing else of the session.
  return GST_FLOW_OK;
}

// The X11 way: frames reach the X server from the streaming thread.
GstElement* presentingSink(VideoSink& vs) {
  vs.presenter = FramePresenter::create();
  if (!vs.presenter) return nullptr;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!sink) {
    vs.presenter.reset();
    return nullptr;
  }
  GstCaps* caps = FramePresenter::caps();
  g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "enable-last-sample", FALSE, "caps", caps,
               nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::weak_ptr<FramePresenter>(vs.presenter),
                             [](gpointer d) { delete static_cast<std::weak_ptr<FramePresenter>*>(d); });
  vs.widget = GTK_WIDGET(g_object_ref(vs.presenter->widget()));
  return sink;
}

// Elsewhere (Wayland): gtksink, whose widget paints each frame on the main loop.
GstElement* paintingSink(VideoSink& vs) {
  GstElement* sink = gst_element_factory_make("gtksink", nullptr);
  if (!sink) throw WebRtcError("cannot make the video sink (gtksink; is gstreamer1.0-gtk3 installed?)");
  // A desktop stream is as good as its delay: frames show when decoded.
  g_object_set(sink, "sync", FALSE, "force-aspect-ratio", TRUE, "enable-last-sample", FALSE, nullptr);
  GtkWidget* widget = nullptr;
  g_object_get(sink, "widget", &widget, nullptr);
  if (!widget) {
    gst_object_unref(gst_object_ref_sink(sink));
    throw WebRtcError("the video sink has no widget (is GTK initialised?)");
  }
  vs.widget = widget;
  return sink;
}

}  // namespace

std::shared_ptr<VideoSink> createVideoSink() {
  auto vs = std::make_shared<VideoSink>();
  GstElement* sink = presentingSink(*vs);
  if (!sink) sink = paintingSink(*vs);
  vs->sink = GST_ELEMENT(gst_object_ref_sink(sink));
  GtkWidget* widget = vs->widget;
  gtk_widget_set_hexpand(widget, TRUE);
  gtk_widget_set_vexpand(widget, TRUE);
  if (GstElement* fit = gst_element_factory_make("capsfilter", nullptr)) {
    vs->fit = GST_ELEMENT(gst_object_ref_sink(fit));
    g_signal_connect_data(widget, "size-allocate", G_CALLBACK(onWidgetAllocated), new std::weak_ptr<VideoSink>(vs),
                          [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<VideoSink>*>(d); },
                          GConnectFlags(0));
  }
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  // Weak: the probe lives on the sink's pad, which the VideoSink owns. The
  // frames' own size is read before they are scaled (linkVideoChain).
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onSinkData, new std::weak_ptr<VideoSink>(vs),
                    [](gpointer d) { delete static_cast<std::weak_ptr<VideoSink>*>(d); });
  gst_object_unref(pad);
  return vs;
}

void linkVideoChain(GstBin* pipeline, GstPad* pad, const std::shared_ptr<VideoSink>& sink) {
  if (sink->linked.exchange(true)) {
    // One picture per track: a second stream for the same m-line is dropped.
    linkDiscard(pipeline, pad);
    return;
  }
  GstElement* decode = make("decodebin");
  if (decode)
    g_signal_connect_data(decode, "deep-element-added", G_CALLBACK(onDecodeElement), new std::shared_ptr<VideoSink>(sink),
                          [](gpointer d, GClosure*) { deleteSinkRef(d); }, GConnectFlags(0));
  // One decoded frame in hand: when the display falls behind, it gets the
  // newest frame instead of a backlog.
  GstElement* convert = make("videoconvertscale");
  if (convert) {
    // Scaling a 1080p frame on one thread takes a good part of a frame's
    // time; split into bands it is done before the next one arrives.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(convert), "n-threads"))
      g_object_set(convert, "n-threads", std::min(kVideoThreads, static_cast<int>(g_get_num_processors())), nullptr);
    GstPad* in = gst_element_get_static_pad(convert, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSinkData, new std::weak_ptr<VideoSink>(sink),
                      [](gpointer d) { delete static_cast<std::weak_ptr<VideoSink>*>(d); });
    gst_object_unref(in);
  }
  std::vector<GstElement*> chain{decode, leakyQueue(1, 0), convert, sink->fit, sink->sink};
  if (!addChain(pipeline, pad, chain, true)) logLine("video will not be shown");
}

void linkAudioChain(GstBin* pipeline, GstPad* pad, const std::string& audioSinkFactory) {
  GstElement* out = make(audioSinkFactory.c_str());
  std::vector<GstElement*> chain{make("decodebin"), make("audioconvert"), make("audioresample"),
                                 leakyQueue(0, 100 * GST_MSECOND), out};
  if (!addChain(pipeline, pad, chain, true)) logLine("sound will not be played");
}

void linkDiscard(GstBin* pipeline, GstPad* pad) {
  GstElement* sink = make("fakesink");
  if (sink) g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  addChain(pipeline, pad, {sink}, false);
}

void TrackImpl::frameSizeChanged(int w, int h) {
  if (w == _width && h == _height) return;
  _width = w;
  _height = h;
  if (renderer) renderer->trackResized(this);
}

std::shared_ptr<TrackImpl> MediaStreamImpl::firstVideo() const {
  for (const auto& t : _tracks)
    if (t->kind() == "video") return t;
  return nullptr;
}

std::vector<std::shared_ptr<MediaStreamTrack>> MediaStreamImpl::byKind(const std::string& kind) const {
  std::vector<std::shared_ptr<MediaStreamTrack>> out;
  for (const auto& t : _tracks)
    if (t->kind() == kind) out.push_back(t);
  return out;
}

}  // namespace webrtc
