#include "video_renderer_impl.h"

namespace webrtc {

bool VideoRendererImpl::View::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // A picture paints its own black around itself: painted here too, each
  // frame would cost the X server a fill of the whole view for nothing.
  if (!get_child()) {
    cr->set_source_rgb(0, 0, 0);
    cr->paint();
  }
  return Gtk::EventBox::on_draw(cr);
}

VideoRendererImpl::VideoRendererImpl() { _view.show(); }

VideoRendererImpl::~VideoRendererImpl() { detach(); }

toolkit::Future<void> VideoRendererImpl::initialize() { return toolkit::Future<void>::ofValue(); }

void VideoRendererImpl::setSrcObject(std::shared_ptr<MediaStream> stream) {
  detach();
  _stream = std::move(stream);
  auto* impl = dynamic_cast<MediaStreamImpl*>(_stream.get());
  if (!impl) return;
  _track = impl->firstVideo();
  if (!_track || !_track->videoSink()) return;
  if (_track->renderer && _track->renderer != this) _track->renderer->trackTaken(_track.get());
  _track->renderer = this;
  GtkWidget* picture = _track->videoSink()->widget;
  if (GtkWidget* parent = gtk_widget_get_parent(picture)) gtk_container_remove(GTK_CONTAINER(parent), picture);
  gtk_container_add(GTK_CONTAINER(_view.gobj()), picture);
  gtk_widget_show(picture);
  if (_track->width() > 0 && onResize) onResize();
}

toolkit::Future<void> VideoRendererImpl::dispose() {
  setSrcObject(nullptr);
  return toolkit::Future<void>::ofValue();
}

void VideoRendererImpl::detach() {
  if (_track) {
    if (_track->renderer == this) {
      _track->renderer = nullptr;
      GtkWidget* picture = _track->videoSink()->widget;
      // Taken out, not destroyed: the sink keeps drawing into it.
      if (gtk_widget_get_parent(picture) == GTK_WIDGET(_view.gobj()))
        gtk_container_remove(GTK_CONTAINER(_view.gobj()), picture);
    }
    _track.reset();
  }
  _stream.reset();
}

void VideoRendererImpl::trackResized(TrackImpl* track) {
  if (track == _track.get() && onResize) onResize();
}

void VideoRendererImpl::trackTaken(TrackImpl* track) {
  if (track != _track.get()) return;
  _track.reset();
  _stream.reset();
}

}  // namespace webrtc
