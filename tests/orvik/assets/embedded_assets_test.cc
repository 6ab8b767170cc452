// The built-in images: real PNG files of the sizes the screens are laid out
// for, made once, and the choice of a desktop's operating-system picture.

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvik/utils/assets_manager.h"
#include "orvik/utils/embedded_assets.h"

namespace {

using orvik::AssetsManager;
using orvik::EmbeddedAssets;
using orvik::ImageSource;

// What the file itself says, read from its header chunk.
struct PngHeader {
  // The zeros remain when the bytes are not a PNG, so the size checks then fail by themselves.
  std::uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
  bool hasTransparencyChunk = false;
};

// Example: the bytes 00 00 07 80 give 0x780 = 1920. Each byte is widened before the shift, as a
// byte of 0x80 or more shifted by 24 would not fit an int. The caller must make sure that four
// bytes are there.
std::uint32_t bigEndian(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Reads the header at fixed offsets, which works because a PNG's first chunk is IHDR. It then
// walks the remaining chunks only to look for tRNS.
PngHeader readHeader(std::span<const std::uint8_t> png) {
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PngHeader header;
  // 33 bytes are the 8 of the signature plus a whole IHDR chunk of 4 + 4 + 13 + 4, so the fixed
  // offsets below stay in range.
  if (png.size() < 33 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) return header;
  // The signature (8), chunk length (4) and chunk type (4) come first, which puts the width at 16.
  header.width = bigEndian(png, 16);
  header.height = bigEndian(png, 20);
  header.bitDepth = png[24];
  header.colourType = png[25];
  // Goes on only while a chunk's length and type, 8 bytes together, can still be read.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = bigEndian(png, at);
    if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "tRNS") header.hasTransparencyChunk = true;
    // A chunk's length counts only its data; length field, type and checksum add 12. From IHDR at
    // 8 the next chunk is at 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  return header;
}

// Colour type codes of the PNG format: 6 is RGB with alpha, 3 is indexed colour.
constexpr int kRgba = 6;
constexpr int kPalette = 3;

struct Image {
  const char* name;
  // A pointer to the getter, so the bytes are fetched when the test runs and not while the table
  // is set up.
  std::span<const std::uint8_t> (*bytes)();
  int width, height, colourType;
};

// The sizes are written out by hand and not taken from the images, so a replaced picture of
// another size fails here until its row is changed too.
const Image kImages[] = {
    {"login", EmbeddedAssets::login, 509, 65, kRgba},
    {"reboot", EmbeddedAssets::reboot, 28, 28, kRgba},
    {"linux", EmbeddedAssets::linux, 197, 231, kRgba},
    {"reStart", EmbeddedAssets::reStart, 53, 53, kRgba},
    {"background", EmbeddedAssets::background, 1920, 1080, kRgba},
    {"set", EmbeddedAssets::set, 53, 53, kRgba},
    {"shutdown", EmbeddedAssets::shutdown, 28, 28, kRgba},
    {"logo", EmbeddedAssets::logo, 330, 296, kRgba},
    {"shut", EmbeddedAssets::shut, 54, 53, kRgba},
    {"windows", EmbeddedAssets::windows, 191, 155, kRgba},
    {"open", EmbeddedAssets::open, 452, 299, kRgba},
    {"setting", EmbeddedAssets::setting, 26, 28, kRgba},
    {"loginReboot", EmbeddedAssets::loginReboot, 36, 37, kRgba},
    {"loginLogo", EmbeddedAssets::loginLogo, 85, 82, kRgba},
    {"loginSetting", EmbeddedAssets::loginSetting, 36, 36, kRgba},
    {"loginClose", EmbeddedAssets::loginClose, 37, 36, kRgba},
    {"save", EmbeddedAssets::save, 452, 299, kRgba},
    {"standalone", EmbeddedAssets::standalone, 61, 61, kPalette},
};

// Looks at each image twice, through its raw header and through the decoder, since a correct
// header does not prove that the pixel data can be read.
TEST(EmbeddedAssets, EveryImageIsAPngOfItsSizeAndColourType) {
  for (const Image& image : kImages) {
    SCOPED_TRACE(image.name);
    const auto png = image.bytes();
    const PngHeader header = readHeader(png);
    EXPECT_EQ(header.width, std::uint32_t(image.width));
    EXPECT_EQ(header.height, std::uint32_t(image.height));
    EXPECT_EQ(header.bitDepth, 8);
    EXPECT_EQ(header.colourType, image.colourType);
    // A palette image is transparent only through its tRNS chunk.
    if (image.colourType == kPalette) {
      EXPECT_TRUE(header.hasTransparencyChunk);
    }

    // And it decodes, to those pixels, with an alpha channel.
    ImageSource source(png);
    auto pixbuf = source.pixbuf();
    // Stops before the lines below would use a null pointer.
    ASSERT_TRUE(pixbuf);
    EXPECT_EQ(pixbuf->get_width(), image.width);
    EXPECT_EQ(pixbuf->get_height(), image.height);
    EXPECT_TRUE(pixbuf->get_has_alpha());
  }
}

// Pixel (x, y) of a decoded image as RGBA.
std::vector<int> pixelAt(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, int x, int y) {
  // Rows may be padded, so the step from row to row is the rowstride and not width times channels.
  const guint8* p = pixbuf->get_pixels() + y * pixbuf->get_rowstride() + x * pixbuf->get_n_channels();
  // Without an alpha channel there is no fourth byte to read, and the pixel counts as opaque.
  return {p[0], p[1], p[2], pixbuf->get_has_alpha() ? p[3] : 255};
}

TEST(EmbeddedAssets, TransparentGroundsStayTransparentAndTheBackgroundIsOpaqueAndDark) {
  // A corner outside the disc or glyph shows the screen behind it.
  for (auto bytes : {EmbeddedAssets::reboot, EmbeddedAssets::shutdown, EmbeddedAssets::setting,
                     EmbeddedAssets::loginClose, EmbeddedAssets::standalone, EmbeddedAssets::loginLogo}) {
    ImageSource source(bytes());
    EXPECT_EQ(pixelAt(source.pixbuf(), 0, 0)[3], 0);
  }
  // White text goes on the background: no pixel of it may be light.
  ImageSource background(EmbeddedAssets::background());
  auto pixbuf = background.pixbuf();
  // Holds the largest single channel seen, so a strong pure colour counts as light too: a blue of
  // 255 would fail.
  int brightest = 0;
  // Every seventh row and column is enough: 155 × 275 = 42625 samples instead of about two million
  // pixels.
  for (int y = 0; y < pixbuf->get_height(); y += 7)
    for (int x = 0; x < pixbuf->get_width(); x += 7) {
      auto p = pixelAt(pixbuf, x, y);
      ASSERT_EQ(p[3], 255);
      brightest = std::max({brightest, p[0], p[1], p[2]});
    }
  EXPECT_LT(brightest, 128);
}

// Compares addresses, not content: references handed out earlier must stay valid and point to the
// same objects after a second preload.
TEST(EmbeddedAssets, PreloadRunsOnceAndKeepsItsObjects) {
  EmbeddedAssets::preloadImages();
  ASSERT_TRUE(EmbeddedAssets::isLoaded());
  const ImageSource* background = &EmbeddedAssets::backgroundImage();
  const ImageSource* logo = &EmbeddedAssets::loginLogoImage();
  const ImageSource* linux = &EmbeddedAssets::linuxImage();
  const ImageSource* windows = &EmbeddedAssets::windowsImage();
  // Decodes the background only. The logo is left alone so that the end of the test can tell the
  // two apart.
  auto pixels = background->pixbuf();

  EmbeddedAssets::preloadImages();

  EXPECT_EQ(&EmbeddedAssets::backgroundImage(), background);
  EXPECT_EQ(&EmbeddedAssets::loginLogoImage(), logo);
  EXPECT_EQ(&EmbeddedAssets::linuxImage(), linux);
  EXPECT_EQ(&EmbeddedAssets::windowsImage(), windows);
  // What was decoded stays decoded, and is not decoded again.
  EXPECT_TRUE(background->isDecoded());
  // Equal RefPtrs mean the same pixbuf object, not merely equal pixels.
  EXPECT_EQ(background->pixbuf(), pixels);
  // Preloading and asking for the image do not decode it. This holds as long as no test in this
  // program decodes the shared logo; the others decode sources of their own.
  EXPECT_FALSE(logo->isDecoded());
}

// Equal data pointers show that each cached source refers to the built-in bytes without a copy,
// and that no two getters are mixed up.
TEST(EmbeddedAssets, TheCachedSourcesHoldTheirOwnImages) {
  EXPECT_EQ(EmbeddedAssets::backgroundImage().bytes().data(), EmbeddedAssets::background().data());
  EXPECT_EQ(EmbeddedAssets::loginLogoImage().bytes().data(), EmbeddedAssets::loginLogo().data());
  EXPECT_EQ(EmbeddedAssets::linuxImage().bytes().data(), EmbeddedAssets::linux().data());
  EXPECT_EQ(EmbeddedAssets::windowsImage().bytes().data(), EmbeddedAssets::windows().data());
}

TEST(ImageSource, UndecodableBytesThrowAGlibError) {
  static const std::uint8_t kNotAnImage[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  ImageSource source(kNotAnImage);
  EXPECT_THROW(source.pixbuf(), Glib::Error);
  // A failed decode must not be remembered as a finished one.
  EXPECT_FALSE(source.isDecoded());
}

// Contain uses the smaller factor: for 197 × 231 in 52 × 52 that is 52/231, giving 44 × 52. Fill
// ignores the proportions. Cover uses the larger factor and cuts the rest: 1920 × 1080 for 3840 ×
// 1000 is doubled to 3840 × 2160, then cut in height.
TEST(ImageSource, ScalesToTheDrawingSize) {
  ImageSource logo(EmbeddedAssets::loginLogo());   // 85 × 82
  ImageSource linux(EmbeddedAssets::linux());      // 197 × 231
  ImageSource background(EmbeddedAssets::background());  // 1920 × 1080
  struct Case {
    // A reference, so the three sources above must outlive the table.
    const ImageSource& source;
    int width, height;
    ImageSource::Fit fit;
    int expectedWidth, expectedHeight;
  } cases[] = {
      {logo, 60, 58, ImageSource::Fit::contain, 60, 58},
      {linux, 52, 52, ImageSource::Fit::contain, 44, 52},
      {linux, 52, 52, ImageSource::Fit::fill, 52, 52},
      {background, 800, 600, ImageSource::Fit::cover, 800, 600},
      {background, 3840, 1000, ImageSource::Fit::cover, 3840, 1000},
  };
  for (const Case& c : cases) {
    auto pixbuf = c.source.scaled(c.width, c.height, c.fit);
    EXPECT_EQ(pixbuf->get_width(), c.expectedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(pixbuf->get_height(), c.expectedHeight) << c.width << "x" << c.height;
  }
  // Scaling keeps no decode of its own: the background would hold 8 MB.
  EXPECT_FALSE(background.isDecoded());
}

TEST(ImageSource, CoverCutsTheOverflowEvenlyFromBothSides) {
  // Four bands of 10 × 10 side by side, covered into 20 × 20: scaled to
  // 80 × 20, the middle 20 columns (half of the second band and half of the
  // third) remain.
  auto strip = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 40, 10);
  // One colour per band, with the band found as x / 10: columns 10 to 19 are green, 20 to 29 blue.
  const guint8 colours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x)
      std::copy(colours[x / 10], colours[x / 10] + 4, strip->get_pixels() + y * strip->get_rowstride() + 4 * x);
  gchar* buffer = nullptr;
  gsize size = 0;
  strip->save_to_buffer(buffer, size, "png");
  // Copies the bytes before g_free releases GLib's buffer. The vector is declared ahead of the
  // source and so outlives it.
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);

  ImageSource source(png);
  auto covered = source.scaled(20, 20, ImageSource::Fit::cover);
  ASSERT_EQ(covered->get_width(), 20);
  ASSERT_EQ(covered->get_height(), 20);
  // The cut starts at column 30 of 80, so column 2 here is column 32 there and column 16 of the
  // strip: green. Column 17 comes from 47, thus 23 in the strip: blue. Both keep clear of the seam
  // at 10, where scaling blends the colours.
  EXPECT_EQ(pixelAt(covered, 2, 10), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixelAt(covered, 17, 10), (std::vector<int>{0, 0, 255, 255}));
}

// Covers matching inside words and without regard to case. Linux is also the answer for an empty
// or unknown name, so Windows needs a match on "win".
TEST(AssetsManager, ChoosesTheOperatingSystemPicture) {
  const ImageSource& linux = EmbeddedAssets::linuxImage();
  const ImageSource& windows = EmbeddedAssets::windowsImage();
  struct Case {
    const char* ostype;
    const ImageSource& expected;
  } cases[] = {
      {"linux", linux},
      {"UBUNTU", linux},
      {"Ubuntu 22.04", linux},
      {"debian12", linux},
      {"windows", windows},
      {"WINDOWS", windows},
      {"Win10", windows},
      {"win", windows},
      {"darwin", windows},  // "win" inside another word still counts
      {"ubuntu-on-windows", linux},  // a Linux word wins over "win"
      {"WinLinux", linux},
      {"", linux},
      {"freebsd", linux},
      {"centos", linux},
  };
  // Compares addresses, so the shared image itself must be returned and not an equal copy.
  for (const Case& c : cases) EXPECT_EQ(&AssetsManager::getOsIcon(c.ostype), &c.expected) << '"' << c.ostype << '"';
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The C++ wrappers of GdkPixbuf; no display is needed for images.
  Gtk::Main::init_gtkmm_internals();
  return RUN_ALL_TESTS();
}
