/*
 * Turns packed 8-bit pixels into a PNG held in a string, with libpng writing through a callback
 * instead of to a file. Input is checked first, and libpng's later errors come back through setjmp
 * and leave as exceptions.
 */
#include "devserver/png_encode.h"

#include <png.h>

#include <stdexcept>

namespace devserver {
namespace {

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// A string has nothing to flush, but passing null would select libpng's default, which expects a
// FILE.
void noFlush(png_structp) {}

}  // namespace

std::string encodePng(const std::vector<std::uint8_t>& pixels, int width, int height, PngPixels format) {
  const size_t bytesPerPixel = format == PngPixels::rgba ? 4 : 1;
  // A 3 × 2 rgba image needs 24 bytes; surplus bytes are ignored. The cast makes the product a
  // size_t, not an int.
  if (width <= 0 || height <= 0 || pixels.size() < static_cast<size_t>(width) * height * bytesPerPixel)
    throw std::runtime_error("PNG encoding failed: the pixels do not fill the image");
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("PNG set-up failed");
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(&pixels[static_cast<size_t>(y) * width * bytesPerPixel]);
  // libpng jumps back here on an error. The row table is built earlier, so the throw releases it
  // normally.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, appendToString, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               format == PngPixels::rgba ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace devserver
