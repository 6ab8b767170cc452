#include "devserver/streaming/cursor_image.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "devserver/png_encode.h"

namespace devserver::streaming {
namespace {

// Black where `inside` holds, a white edge of one pixel around it, clear
// elsewhere: legible on any picture, like a desktop's own pointer.
std::string drawRgba(int w, int h, const std::function<bool(int, int)>& inside) {
  auto in = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && inside(x, y); };
  std::vector<std::uint8_t> image(static_cast<size_t>(w) * h * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!in(x, y)) continue;
      bool edge = !in(x - 1, y) || !in(x + 1, y) || !in(x, y - 1) || !in(x, y + 1);
      std::uint8_t* p = &image[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = edge ? 255 : 0;
      p[3] = 255;
    }
  }
  return encodePng(image, w, h, PngPixels::rgba);
}

}  // namespace

CursorImage cursorImage(const std::string& shape) {
  CursorImage c;
  if (shape == "arrow") {
    c.width = c.height = 32;
    c.png = drawRgba(32, 32, [](int x, int y) {
      if (y < 18) return x <= y * 2 / 3 + 1;
      // The tail, leaning right below the head.
      int shift = (y - 18) / 2;
      return y < 28 && x >= 4 + shift && x <= 7 + shift;
    });
  } else if (shape == "cross") {
    c.width = c.height = 24;
    c.hotspotX = c.hotspotY = 12;
    c.png = drawRgba(24, 24, [](int x, int y) { return (x >= 11 && x <= 13) || (y >= 11 && y <= 13); });
  }
  return c;
}

}  // namespace devserver::streaming
