/*
 * Shows the first video track of a stream by placing the picture widget of the track's sink inside
 * its own view. The track points back at the renderer showing it, so setting a new stream,
 * disposing or destroying must first detach, and another renderer can take the track over.
 */
#pragma once

#include <gtkmm/eventbox.h>

#include "media.h"
#include "webrtc/video_renderer.h"

namespace webrtc {

class VideoRendererImpl : public VideoRenderer {
 public:
  VideoRendererImpl();
  ~VideoRendererImpl() override;

  toolkit::Future<void> initialize() override;
  void setSrcObject(std::shared_ptr<MediaStream> stream) override;
  std::shared_ptr<MediaStream> srcObject() const override { return _stream; }
  int videoWidth() const override { return _track ? _track->width() : 0; }
  int videoHeight() const override { return _track ? _track->height() : 0; }
  Gtk::Widget& widget() override { return _view; }
  toolkit::Future<void> dispose() override;

  // From the shown track.
  void trackResized(TrackImpl* track);
  // Another renderer took the track.
  void trackTaken(TrackImpl* track);

 private:
  // Black behind and around the picture.
  class View : public Gtk::EventBox {
   protected:
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  };

  void detach();

  View _view;
  std::shared_ptr<MediaStream> _stream;
  // Null when the stream has no video, and the sizes then read 0.
  std::shared_ptr<TrackImpl> _track;
};

}  // namespace webrtc
