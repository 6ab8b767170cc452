#pragma once
// Puts decoded frames on the screen without the main loop touching their
// pixels. The streaming thread that delivers a frame uploads it into an X
// pixmap over an X connection of its own (through MIT-SHM where the server
// shares memory with us); the main loop then only asks the X server to copy
// that pixmap into the widget, a few requests. Painted by the widget
// instead, each frame's megabytes went through the main loop, and keys and
// pointer events waited behind them a millisecond or two, every frame.
//
// X11 only: create() returns nullptr on any other display, or on an X server
// without what it needs, and the caller shows frames another way.

#include <gst/video/video.h>
#include <gtk/gtk.h>

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct xcb_connection_t;
typedef struct _XDisplay Display;

namespace webrtc {

class FramePresenter {
 public:
  // Main loop. The last owner may let go on any thread: the presenter is
  // then destroyed on the main loop.
  static std::shared_ptr<FramePresenter> create();
  ~FramePresenter();

  // Draws the newest frame, scaled to fit if its size is not the widget's;
  // the presenter holds a reference, whoever places it takes their own.
  GtkWidget* widget() const { return _widget; }

  // Streaming thread: shows a frame in caps() format. False once the X
  // connection failed; later frames are dropped.
  bool present(const GstVideoFrame& frame);

  // What present() takes: 32-bit pixels, blue first, the X server's own
  // layout for a 24-bit TrueColor visual on a little-endian machine.
  static GstCaps* caps();

  FramePresenter(const FramePresenter&) = delete;
  FramePresenter& operator=(const FramePresenter&) = delete;

 private:
  struct Picture {
    uint32_t pixmap = 0;  // 0: none
    int width = 0, height = 0;
  };
  // Shown, shown before (its last copy may still be queued), waiting to be
  // shown, being written.
  static constexpr int kSlots = 4;

  FramePresenter() = default;
  bool makeSlots(int width, int height);
  bool makeSegment(size_t bytes);
  void dropSegment();
  bool upload(uint32_t pixmap, const GstVideoFrame& frame);
  void draw(cairo_t* cr);
  cairo_surface_t* surfaceFor(const Picture& picture);
  void forget(uint32_t pixmap);
  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self);

  // Set by create(), then read-only.
  GtkWidget* _widget = nullptr;
  xcb_connection_t* _connection = nullptr;  // the streaming threads' own
  Display* _display = nullptr;              // the toolkit's, main loop only
  void* _visual = nullptr;                  // Visual* of the toolkit's screen
  uint32_t _root = 0;
  size_t _maxRequestBytes = 0;
  std::weak_ptr<FramePresenter> _self;

  // Streaming threads, one at a time.
  std::mutex _uploading;
  bool _broken = false;
  uint32_t _gc = 0;
  Picture _slots[kSlots];
  bool _shareMemory = false;
  uint32_t _segment = 0;
  uint8_t* _memory = nullptr;
  size_t _memoryBytes = 0;
  std::vector<uint8_t> _packed;  // rows without padding, when not shared

  // Between the two sides.
  std::mutex _mutex;
  Picture _waiting;           // uploaded, not drawn yet
  uint32_t _shownPixmap = 0;     // drawn from: never written while shown
  uint32_t _previousPixmap = 0;  // shown before it, written again a frame later
  bool _gone = false;            // the connection failed: nothing more is drawn from it
  std::vector<uint32_t> _retired;  // of an older frame size: the main loop frees them
  bool _drawAsked = false;

  // Main loop only.
  Picture _shown;
  struct Cached {
    uint32_t pixmap;
    cairo_surface_t* surface;
  };
  std::vector<Cached> _surfaces;
};

}  // namespace webrtc
