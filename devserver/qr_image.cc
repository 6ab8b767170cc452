/*
 * Draws a QR symbol into a grey bitmap, has encodePng compress it and can wrap the result as a
 * base64 data URL.
 */
#include "devserver/qr_image.h"

#include <glib.h>
#include <qrencode.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "devserver/png_encode.h"

namespace devserver {
namespace {

constexpr int kModulePx = 6;
constexpr int kQuietModules = 4;

}  // namespace

std::string qrPng(const std::string& text) {
  // Version 0 lets the library pick the smallest symbol that holds the text.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) throw std::runtime_error("QR encoding failed");

  // The quiet zone counts on both sides: a 21-module symbol gives 29 modules, or 174 pixels.
  const int modules = code->width + 2 * kQuietModules;
  const int size = modules * kModulePx;
  std::vector<std::uint8_t> image(static_cast<size_t>(size) * size, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit tells dark from light; the other bits describe the module's role.
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < kModulePx; ++dy) {
        std::uint8_t* row = &image[static_cast<size_t>((y + kQuietModules) * kModulePx + dy) * size];
        for (int dx = 0; dx < kModulePx; ++dx) row[(x + kQuietModules) * kModulePx + dx] = 0;
      }
    }
  }

  return encodePng(image, size, size, PngPixels::gray);
}

std::string qrDataUrl(const std::string& text) {
  std::string png = qrPng(text);
  // GLib allocates this string, so it must go back through g_free.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string url = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  return url;
}

}  // namespace devserver
