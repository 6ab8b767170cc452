/*
 * Numbers each raw picture passing a pad, paints the number into its top rows and remembers when
 * that was done. The probe runs on the streaming thread, while readers call framesAfter and
 * stamped from other threads, so the mutex guards the counters and the list. It is not held while
 * pixels are written.
 */
#include "devserver/streaming/frame_stamper.h"

#include "devserver/streaming/frame_stamp.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

namespace devserver::streaming {

std::shared_ptr<FrameStamper> FrameStamper::attach(GstPad* pad) {
  auto stamper = std::make_shared<FrameStamper>();
  // The probe owns a heap copy of the shared pointer, so the stamper lives as long as the pad's
  // probe even if the caller drops its own.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, new std::shared_ptr<FrameStamper>(stamper),
                    [](gpointer d) { delete static_cast<std::shared_ptr<FrameStamper>*>(d); });
  return stamper;
}

GstPadProbeReturn FrameStamper::probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& self = **static_cast<std::shared_ptr<FrameStamper>*>(data);
  GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  // This may hand back a copy in place of a shared buffer, so the result has to go back into the
  // probe info, or downstream would get the old pointer.
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  self.draw(buffer, caps);
  if (caps) gst_caps_unref(caps);
  return GST_PAD_PROBE_OK;
}

void FrameStamper::draw(GstBuffer* buffer, GstCaps* caps) {
  GstVideoInfo vi;
  GstVideoFrame frame;
  if (!caps || !gst_video_info_from_caps(&vi, caps) || GST_VIDEO_INFO_FORMAT(&vi) != GST_VIDEO_FORMAT_I420 ||
      !gst_video_frame_map(&frame, &vi, buffer, GST_MAP_WRITE)) {
    std::lock_guard lock(_mutex);
    if (!_warned) g_printerr("frame stamp: the picture is not I420, left unstamped\n");
    _warned = true;
    return;
  }
  const int width = GST_VIDEO_INFO_WIDTH(&vi), height = GST_VIDEO_INFO_HEIGHT(&vi);
  const int block = stamp::blockSize(width);
  const int rows = std::min(block, height);
  uint32_t number;
  {
    std::lock_guard lock(_mutex);
    number = _next++ & stamp::kCounterMask;
  }
  const std::vector<bool> blocks = stamp::blocksOf(number);
  auto* luma = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int lumaStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Clips the row in narrow pictures: at width 100 a block is 4 wide, so 25 of the 36 blocks fit
    // and the loop stops at x0 = 100.
    int x0 = static_cast<int>(i) * block, x1 = std::min(width, x0 + block);
    if (x0 >= x1) break;
    // Video range: 235 and 16 are full white and black once converted.
    for (int y = 0; y < rows; ++y) std::memset(luma + y * lumaStride + x0, blocks[i] ? 235 : 16, x1 - x0);
  }
  // No colour under the stamp.
  const int chromaWidth = std::min((width + 1) / 2, (static_cast<int>(blocks.size()) * block + 1) / 2);
  for (int plane = 1; plane <= 2; ++plane) {
    auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    for (int y = 0; y < (rows + 1) / 2; ++y) std::memset(data + y * stride, 128, chromaWidth);
  }
  gst_video_frame_unmap(&frame);
  std::lock_guard lock(_mutex);
  // Recorded only after the drawing is complete, so a listed frame has its whole stamp.
  _frames.push_back({number, g_get_monotonic_time()});
  if (_frames.size() > kKept) _frames.pop_front();
  ++_stamped;
}

std::vector<StampedFrame> FrameStamper::framesAfter(int64_t after) const {
  std::lock_guard lock(_mutex);
  std::vector<StampedFrame> out;
  for (const auto& f : _frames)
    if (static_cast<int64_t>(f.frame) > after) out.push_back(f);
  return out;
}

uint64_t FrameStamper::stamped() const {
  std::lock_guard lock(_mutex);
  return _stamped;
}

}  // namespace devserver::streaming
