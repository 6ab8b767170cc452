// Draws the frame stamp (frame_stamp.h) into each raw picture that passes a
// pad and keeps when each one was made, for a reader of the screen to match
// against (docs/streaming-devserver.md, "Frame stamps").
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace devserver::streaming {

struct StampedFrame {
  uint32_t frame;
  int64_t madeUs;  // CLOCK_MONOTONIC (g_get_monotonic_time), when the stamp was drawn
};

class FrameStamper {
 public:
  // Stamps the raw I420 pictures that pass `pad` (the source's), from the
  // streaming thread, until the pad goes away.
  static std::shared_ptr<FrameStamper> attach(GstPad* pad);

  // The frames kept with a number above `after` (-1: all), oldest first.
  std::vector<StampedFrame> framesAfter(int64_t after) const;
  uint64_t stamped() const;

  // The newest that many are kept: half an hour at 30 fps.
  static constexpr size_t kKept = 1 << 16;

 private:
  static GstPadProbeReturn probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  void draw(GstBuffer* buffer, GstCaps* caps);

  mutable std::mutex _mutex;
  std::deque<StampedFrame> _frames;
  uint32_t _next = 0;
  uint64_t _stamped = 0;
  bool _warned = false;
};

}  // namespace devserver::streaming
