#pragma once
// Shows the video track of a remote stream in a widget the screen places.
// The picture keeps its aspect ratio, centred on black, and is drawn as soon
// as it is decoded (no clock sync).

#include <toolkit/future.h>

#include <functional>
#include <memory>

#include "webrtc/peer_connection.h"

namespace Gtk {
class Widget;
}

namespace webrtc {

class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;

  virtual toolkit::Future<void> initialize() = 0;
  // Shows the stream's first video track; nullptr shows black. A track is
  // shown by one renderer at a time: attaching it elsewhere moves it.
  virtual void setSrcObject(std::shared_ptr<MediaStream> stream) = 0;
  virtual std::shared_ptr<MediaStream> srcObject() const = 0;
  // Size of the last frame that reached the screen; 0 before the first.
  virtual int videoWidth() const = 0;
  virtual int videoHeight() const = 0;
  // Lives as long as the renderer.
  virtual Gtk::Widget& widget() = 0;
  virtual toolkit::Future<void> dispose() = 0;

  // The frame size changed, the first decoded frame included.
  std::function<void()> onResize;
};

}  // namespace webrtc
