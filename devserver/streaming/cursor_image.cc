#include "devserver/streaming/cursor_image.h"

#include <png.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace devserver::streaming {
namespace {

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void noFlush(png_structp) {}

// Black where `inside` holds, a white edge of one pixel around it, clear
// elsewhere: legible on any picture, like a desktop's own pointer.
std::string drawRgba(int w, int h, const std::function<bool(int, int)>& inside) {
  auto in = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && inside(x, y); };
  std::vector<png_byte> image(static_cast<size_t>(w) * h * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!in(x, y)) continue;
      bool edge = !in(x - 1, y) || !in(x + 1, y) || !in(x, y - 1) || !in(x, y + 1);
      png_byte* p = &image[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = edge ? 255 : 0;
      p[3] = 255;
    }
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("PNG set-up failed");
  }
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[y] = &image[static_cast<size_t>(y) * w * 4];
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, appendToString, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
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
