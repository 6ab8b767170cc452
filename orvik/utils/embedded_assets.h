#pragma once
// The client's built-in pictures. They are compiled into the program, so no
// image file is read at run time; start-up turns them once into image sources
// that the screens share:
//
//   EmbeddedAssets::preloadImages();                       // at start-up
//   image.set(EmbeddedAssets::loginLogoImage().scaled(60, 58));
//   background.set(EmbeddedAssets::backgroundImage().scaled(w, h, ImageSource::Fit::cover));
//
// Only four of the eighteen images have a screen that shows them; the others
// are cached all the same.
//
// Build with -std=c++20, not gnu++20: GNU modes predefine a macro `linux`,
// which would swallow the getter of that name.

#include <gdkmm/pixbuf.h>

#include <cstdint>
#include <span>

namespace orvik {

// One built-in image: the bytes of its PNG file, turned into pixels only when
// they are asked for (`pixbuf` keeps them, `scaled` does not).
class ImageSource {
 public:
  explicit ImageSource(std::span<const std::uint8_t> png) : _png(png) {}
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  std::span<const std::uint8_t> bytes() const { return _png; }

  // The decoded image: decoded at the first call, the same object afterwards.
  // Throws Glib::Error when the bytes are not a readable image.
  Glib::RefPtr<Gdk::Pixbuf> pixbuf() const;
  bool isDecoded() const { return static_cast<bool>(_pixbuf); }

  enum class Fit {
    fill,     // exactly width × height, proportions not kept
    contain,  // as large as fits inside width × height, proportions kept
    cover,    // exactly width × height, proportions kept, the overflow cut off evenly
  };
  // A new pixbuf of the image at a drawing size (width and height at least 1),
  // for a Gtk::Image. Scales anew on every call; an image not yet decoded is
  // decoded for the call only and stays undecoded.
  Glib::RefPtr<Gdk::Pixbuf> scaled(int width, int height, Fit fit = Fit::contain) const;

 private:
  Glib::RefPtr<Gdk::Pixbuf> decode() const;

  std::span<const std::uint8_t> _png;
  mutable Glib::RefPtr<Gdk::Pixbuf> _pixbuf;
};

class EmbeddedAssets {
 public:
  EmbeddedAssets() = delete;

  // The PNG files, in the order in which the preload handles them.
  static std::span<const std::uint8_t> login();         // 509 × 65
  static std::span<const std::uint8_t> reboot();        // 28 × 28
  static std::span<const std::uint8_t> linux();         // 197 × 231
  static std::span<const std::uint8_t> reStart();       // 53 × 53
  static std::span<const std::uint8_t> background();    // 1920 × 1080
  static std::span<const std::uint8_t> set();           // 53 × 53
  static std::span<const std::uint8_t> shutdown();      // 28 × 28
  static std::span<const std::uint8_t> logo();          // 330 × 296
  static std::span<const std::uint8_t> shut();          // 54 × 53
  static std::span<const std::uint8_t> windows();       // 191 × 155
  static std::span<const std::uint8_t> open();          // 452 × 299
  static std::span<const std::uint8_t> setting();       // 26 × 28
  static std::span<const std::uint8_t> loginReboot();   // 36 × 37
  static std::span<const std::uint8_t> loginLogo();     // 85 × 82
  static std::span<const std::uint8_t> loginSetting();  // 36 × 36
  static std::span<const std::uint8_t> loginClose();    // 37 × 36
  static std::span<const std::uint8_t> save();          // 452 × 299
  static std::span<const std::uint8_t> standalone();    // 61 × 61, the one palette image

  // Makes the eighteen image sources. Runs once; a later call changes nothing.
  static void preloadImages();
  static bool isLoaded() { return _isLoaded; }

  // The cached sources that screens draw. Each runs the preload first if it
  // has not run, so a screen built before start-up preloaded still finds its
  // image. The sources live as long as the process.
  static const ImageSource& backgroundImage();
  static const ImageSource& loginLogoImage();
  static const ImageSource& linuxImage();
  static const ImageSource& windowsImage();

 private:
  // Set once by the first preload, never released.
  static inline const ImageSource* _cachedLoginImage = nullptr;
  static inline const ImageSource* _cachedRebootImage = nullptr;
  static inline const ImageSource* _cachedLinuxImage = nullptr;
  static inline const ImageSource* _cachedReStartImage = nullptr;
  static inline const ImageSource* _cachedBackgroundImage = nullptr;
  static inline const ImageSource* _cachedSetImage = nullptr;
  static inline const ImageSource* _cachedShutdownImage = nullptr;
  static inline const ImageSource* _cachedLogoImage = nullptr;
  static inline const ImageSource* _cachedShutImage = nullptr;
  static inline const ImageSource* _cachedWindowsImage = nullptr;
  static inline const ImageSource* _cachedOpenImage = nullptr;
  static inline const ImageSource* _cachedSettingImage = nullptr;
  static inline const ImageSource* _cachedLoginRebootImage = nullptr;
  static inline const ImageSource* _cachedLoginLogoImage = nullptr;
  static inline const ImageSource* _cachedLoginSettingImage = nullptr;
  static inline const ImageSource* _cachedLoginCloseImage = nullptr;
  static inline const ImageSource* _cachedSaveImage = nullptr;
  static inline const ImageSource* _cachedStandaloneImage = nullptr;
  static inline bool _isLoaded = false;

  static const ImageSource& _loaded(const ImageSource* const& cached);
};

}  // namespace orvik
