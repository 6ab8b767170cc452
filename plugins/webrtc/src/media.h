#pragma once
// Remote tracks and streams, and the receive chains that decode them:
//   video: webrtcbin src pad -> decodebin -> leaky queue -> videoconvertscale -> capsfilter (the
//          widget's size) -> appsink handing frames to a FramePresenter on X11, gtksink elsewhere
//          (no clock sync either way)
//   audio: webrtcbin src pad -> decodebin -> audioconvert -> audioresample -> leaky queue -> sound output
// The chains are linked on the streaming thread that announces the pad (an
// unlinked pad would stop the bundled transport); the sink and its widget
// are made earlier on the main loop, since GTK allows nothing else.

#include <gst/gst.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/peer_connection.h"

namespace webrtc {

class FramePresenter;
class TrackImpl;
class VideoRendererImpl;

// The display end of one video track, shared with the streaming threads.
struct VideoSink {
  GstElement* sink = nullptr;   // appsink (X11) or gtksink
  GtkWidget* widget = nullptr;  // the widget that shows the frames
  std::shared_ptr<FramePresenter> presenter;  // X11
  GstElement* fit = nullptr;    // capsfilter before it: the widget's size in pixels
  int fitWidth = 0, fitHeight = 0;  // main loop only
  std::weak_ptr<TrackImpl> track;  // set before any thread sees this

  std::atomic<uint64_t> frames{0};
  std::atomic<bool> linked{false};

  std::mutex mutex;  // guards what follows
  std::deque<int64_t> recentFrames;  // monotonic microseconds, last second
  int width = 0, height = 0;         // of the caps frames arrive with
  int postedWidth = 0, postedHeight = 0;
  std::string decoder;

  ~VideoSink();
  // Frames that reached the sink in the last second.
  double framesPerSecond();
};

// Makes the sink and its widget; main loop only. Throws WebRtcError.
std::shared_ptr<VideoSink> createVideoSink();

// Streaming-thread side: link a webrtcbin src pad into the pipeline.
void linkVideoChain(GstBin* pipeline, GstPad* pad, const std::shared_ptr<VideoSink>& sink);
void linkAudioChain(GstBin* pipeline, GstPad* pad, const std::string& audioSinkFactory);
// For pads nobody asked for: their data must still go somewhere.
void linkDiscard(GstBin* pipeline, GstPad* pad);

class TrackImpl : public MediaStreamTrack {
 public:
  TrackImpl(std::string id, std::string kind, unsigned mline, std::shared_ptr<VideoSink> video)
      : _id(std::move(id)), _kind(std::move(kind)), _mline(mline), _video(std::move(video)) {}

  std::string id() const override { return _id; }
  std::string kind() const override { return _kind; }
  bool enabled() const override { return true; }

  unsigned mline() const { return _mline; }
  const std::shared_ptr<VideoSink>& videoSink() const { return _video; }

  // Main loop: the size of the frames reaching the sink.
  int width() const { return _width; }
  int height() const { return _height; }
  void frameSizeChanged(int w, int h);

  // The renderer that shows this track, if any (one at a time).
  VideoRendererImpl* renderer = nullptr;

 private:
  std::string _id, _kind;
  unsigned _mline;
  std::shared_ptr<VideoSink> _video;
  int _width = 0, _height = 0;
};

class MediaStreamImpl : public MediaStream {
 public:
  explicit MediaStreamImpl(std::string id) : _id(std::move(id)) {}
  std::string id() const override { return _id; }
  std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks() const override { return byKind("video"); }
  std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks() const override { return byKind("audio"); }

  void add(std::shared_ptr<TrackImpl> t) { _tracks.push_back(std::move(t)); }
  std::shared_ptr<TrackImpl> firstVideo() const;

 private:
  std::vector<std::shared_ptr<MediaStreamTrack>> byKind(const std::string& kind) const;
  std::string _id;
  std::vector<std::shared_ptr<TrackImpl>> _tracks;
};

}  // namespace webrtc
