/*
 * Turns PNG bytes compiled into the program into pixbufs, and hands out one shared set of image
 * sources. An image source decodes its bytes on demand, and scaling starts from the kept pixbuf if
 * there is one, else from a temporary decode. The embedded assets first expose the raw bytes, then
 * wrap them in process-wide sources behind a single loaded flag. The image getters at the end pass
 * through one helper that runs the preload when needed, so callers need no set order of calls.
 */
#include "orvik/utils/embedded_assets.h"

#include <gdkmm/pixbufloader.h>

#include <algorithm>
#include <cmath>

#include "orvik/assets/embedded_png.h"

namespace orvik {

// Feeds the whole PNG to a fresh loader, so each call yields a separate pixbuf. The loader is
// fixed to PNG and rejects other formats with a Glib::Error.
Glib::RefPtr<Gdk::Pixbuf> ImageSource::decode() const {
  auto loader = Gdk::PixbufLoader::create("png");
  loader->write(_png.data(), _png.size());
  // Closing tells the loader that no more bytes follow; it must come before the pixbuf is taken,
  // and cut-off data is reported here.
  loader->close();
  return loader->get_pixbuf();
}

Glib::RefPtr<Gdk::Pixbuf> ImageSource::pixbuf() const {
  // If decoding throws, the member stays empty and the next call tries again.
  if (!_pixbuf) _pixbuf = decode();
  return _pixbuf;
}

Glib::RefPtr<Gdk::Pixbuf> ImageSource::scaled(int width, int height, Fit fit) const {
  // Scaling does not keep a decode of its own: the 1920 × 1080 background
  // would otherwise hold 8 MB of pixels for the life of the process only to
  // be scaled again on the next resize.
  auto image = _pixbuf ? _pixbuf : decode();
  // Held as doubles so that the ratios below are not integer divisions, which would give 0
  // whenever the target is smaller than the image.
  const double imageWidth = image->get_width();
  const double imageHeight = image->get_height();
  switch (fit) {
    case Fit::fill:
      return image->scale_simple(width, height, Gdk::INTERP_BILINEAR);
    case Fit::contain: {
      // The smaller ratio makes both sides fit: 85 × 82 into 60 × 58 gives min(0.706, 0.707),
      // hence 60 × 58 after rounding.
      const double factor = std::min(width / imageWidth, height / imageHeight);
      // The lower bound keeps a very flat or narrow image from rounding to 0 pixels; the clamp
      // itself needs a width and height of at least 1.
      const int w = std::clamp(static_cast<int>(std::lround(imageWidth * factor)), 1, width);
      const int h = std::clamp(static_cast<int>(std::lround(imageHeight * factor)), 1, height);
      return image->scale_simple(w, h, Gdk::INTERP_BILINEAR);
    }
    case Fit::cover: {
      // Scale and cut in one pass: the scaled image is placed so that its
      // middle lies in the middle of the target.
      const double factor = std::max(width / imageWidth, height / imageHeight);
      auto target = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, image->get_has_alpha(), 8, width, height);
      // Zero or negative, since the scaled image is at least as large as the target: 1920 × 1080
      // into 1000 × 1000 has factor 0.926 and offsetX about -389, offsetY 0.
      const double offsetX = (width - imageWidth * factor) / 2;
      const double offsetY = (height - imageHeight * factor) / 2;
      image->scale(target, 0, 0, width, height, offsetX, offsetY, factor, factor, Gdk::INTERP_BILINEAR);
      return target;
    }
  }
  return image;
}

std::span<const std::uint8_t> EmbeddedAssets::login() { return embedded_png::kLoginPng; }
std::span<const std::uint8_t> EmbeddedAssets::reboot() { return embedded_png::kRebootPng; }
std::span<const std::uint8_t> EmbeddedAssets::linux() { return embedded_png::kLinuxPng; }
std::span<const std::uint8_t> EmbeddedAssets::reStart() { return embedded_png::kReStartPng; }
std::span<const std::uint8_t> EmbeddedAssets::background() { return embedded_png::kBackgroundPng; }
std::span<const std::uint8_t> EmbeddedAssets::set() { return embedded_png::kSetPng; }
std::span<const std::uint8_t> EmbeddedAssets::shutdown() { return embedded_png::kShutdownPng; }
std::span<const std::uint8_t> EmbeddedAssets::logo() { return embedded_png::kLogoPng; }
std::span<const std::uint8_t> EmbeddedAssets::shut() { return embedded_png::kShutPng; }
std::span<const std::uint8_t> EmbeddedAssets::windows() { return embedded_png::kWindowsPng; }
std::span<const std::uint8_t> EmbeddedAssets::open() { return embedded_png::kOpenPng; }
std::span<const std::uint8_t> EmbeddedAssets::setting() { return embedded_png::kSettingPng; }
std::span<const std::uint8_t> EmbeddedAssets::loginReboot() { return embedded_png::kLoginRebootPng; }
std::span<const std::uint8_t> EmbeddedAssets::loginLogo() { return embedded_png::kLoginLogoPng; }
std::span<const std::uint8_t> EmbeddedAssets::loginSetting() { return embedded_png::kLoginSettingPng; }
std::span<const std::uint8_t> EmbeddedAssets::loginClose() { return embedded_png::kLoginClosePng; }
std::span<const std::uint8_t> EmbeddedAssets::save() { return embedded_png::kSavePng; }
std::span<const std::uint8_t> EmbeddedAssets::standalone() { return embedded_png::kStandalonePng; }

void EmbeddedAssets::preloadImages() {
  if (_isLoaded) return;
  // The bytes stay where the program keeps them; a source only points at
  // them. Decoding into pixels waits for the first drawing, so this is cheap
  // and nothing here can fail.
  _cachedLoginImage = new ImageSource(login());
  _cachedRebootImage = new ImageSource(reboot());
  _cachedLinuxImage = new ImageSource(linux());
  _cachedReStartImage = new ImageSource(reStart());
  _cachedBackgroundImage = new ImageSource(background());
  _cachedSetImage = new ImageSource(set());
  _cachedShutdownImage = new ImageSource(shutdown());
  _cachedLogoImage = new ImageSource(logo());
  _cachedShutImage = new ImageSource(shut());
  _cachedWindowsImage = new ImageSource(windows());
  _cachedOpenImage = new ImageSource(open());
  _cachedSettingImage = new ImageSource(setting());
  _cachedLoginRebootImage = new ImageSource(loginReboot());
  _cachedLoginLogoImage = new ImageSource(loginLogo());
  _cachedLoginSettingImage = new ImageSource(loginSetting());
  _cachedLoginCloseImage = new ImageSource(loginClose());
  _cachedSaveImage = new ImageSource(save());
  _cachedStandaloneImage = new ImageSource(standalone());
  // Set last, so the flag is true only once every pointer above is filled.
  _isLoaded = true;
}

// Takes the pointer by reference because the argument is bound before the preload runs; a copy
// would still be null when dereferenced on the first call.
const ImageSource& EmbeddedAssets::_loaded(const ImageSource* const& cached) {
  if (!_isLoaded) preloadImages();
  return *cached;
}

const ImageSource& EmbeddedAssets::backgroundImage() { return _loaded(_cachedBackgroundImage); }
const ImageSource& EmbeddedAssets::loginLogoImage() { return _loaded(_cachedLoginLogoImage); }
const ImageSource& EmbeddedAssets::linuxImage() { return _loaded(_cachedLinuxImage); }
const ImageSource& EmbeddedAssets::windowsImage() { return _loaded(_cachedWindowsImage); }

}  // namespace orvik
