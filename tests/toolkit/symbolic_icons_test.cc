/*
 * Checks that symbolic icons come from pre-rendered PNG files, so that the process does not load
 * the SVG pixbuf loader. One test draws a small screen and then inspects the pixels of a
 * recoloured icon; the other collects icon names from the source tree and looks each up in the
 * theme. Both call theme::apply() first, since the lookups depend on the icon theme it selects,
 * and both search the process's memory map for the loader. That map covers the whole process, so a
 * loader brought in by an earlier test would show up as well.
 */
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/image.h>
#include <gtkmm/settings.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>
#include <toolkit/theme.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ui_support.h"

using namespace toolkit;

namespace {

bool mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string iconThemeName() {
  return Gtk::Settings::get_default()->property_gtk_icon_theme_name().get_value();
}

// The names our screens ask for, as written in their sources.
std::set<std::string> symbolicNamesInSources() {
  std::set<std::string> names;
  // Matches a complete quoted literal and captures it without its quotes. A name put together at
  // run time is not found, so such an icon escapes the check below.
  const std::regex literal("\"([a-z0-9-]+-symbolic)\"");
  for (const char* dir : {"orvik", "orvik_webrtc", "toolkit", "plugins"}) {
    // The iterator throws when a directory does not exist, so renaming one of the four means
    // changing this list.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(ORVIK_SOURCE_DIR) + "/" + dir)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // Needs a named string: the regex iterators point into it while the loop runs.
      const std::string s = text.str();
      for (std::sregex_iterator it(s.begin(), s.end(), literal), end; it != end; ++it) names.insert((*it)[1]);
    }
  }
  return names;
}

TEST(SymbolicIcons, AScreenWithASpinnerAGearAndAComboBoxIsDrawnWithoutTheSvgLoader) {
  theme::apply();
  ASSERT_EQ(iconThemeName(), theme::kSymbolicIconTheme);

  Gtk::Window window;
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 8);
  Gtk::Spinner spinner;
  spinner.set_size_request(80, 80);
  spinner.start();
  Gtk::Image gear("emblem-system-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  Gtk::Image close;
  close.set_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_MENU);
  close.set_pixel_size(22);
  Gtk::ComboBoxText combo;
  combo.append("one");
  combo.set_active(0);
  box.pack_start(spinner, false, false);
  box.pack_start(gear, false, false);
  box.pack_start(close, false, false);
  box.pack_start(combo, false, false);
  window.add(box);
  uitest::showWindow(window, 400, 120);
  // Gives the window time to draw. Icons are loaded for drawing, so checking the map earlier could
  // pass without having tested them.
  uitest::settle(100);

  EXPECT_FALSE(mapped("libpixbufloader-svg")) << "an icon was loaded from an SVG";

  // The pre-rendered icon still takes the colour it is drawn in.
  auto info = Gtk::IconTheme::get_default()->lookup_icon("emblem-system-symbolic", 22, Gtk::IconLookupFlags(0));
  ASSERT_TRUE(info);
  // The slashes on both sides make this match a whole directory name, not a longer one that
  // contains it.
  EXPECT_NE(info.get_filename().raw().find(std::string("/") + theme::kSymbolicIconTheme + "/"), std::string::npos)
      << info.get_filename();
  bool symbolic = false;
  auto pixbuf = info.load_symbolic(Gdk::RGBA("#ff0000"), Gdk::RGBA(), Gdk::RGBA(), Gdk::RGBA(), symbolic);
  ASSERT_TRUE(pixbuf);
  EXPECT_TRUE(symbolic);
  EXPECT_EQ(pixbuf->get_width(), 22);
  // The loop below steps four bytes per pixel and reads the fourth as alpha.
  ASSERT_EQ(pixbuf->get_n_channels(), 4);
  int opaqueRed = 0, other = 0;
  for (int y = 0; y < pixbuf->get_height(); ++y) {
    // Rows may be padded, so the next one starts at the rowstride, not necessarily at 4 * 22 = 88
    // bytes.
    const guint8* row = pixbuf->get_pixels() + y * pixbuf->get_rowstride();
    for (int x = 0; x < pixbuf->get_width(); ++x) {
      const guint8* p = row + 4 * x;
      // Skips the background and the soft edges; only nearly opaque pixels have to be pure red.
      if (p[3] < 250) continue;
      (p[0] > 240 && p[1] < 16 && p[2] < 16 ? opaqueRed : other)++;
    }
  }
  // Without a minimum, a blank picture would pass, as it has no pixels of another colour either.
  EXPECT_GT(opaqueRed, 20);
  EXPECT_EQ(other, 0);
  // Asked again because the lookup and load_symbolic() ran after the first check.
  EXPECT_FALSE(mapped("libpixbufloader-svg"));
}

// An icon name added to a screen without its pre-rendered files would bring
// the SVG loader back into every session that shows it.
TEST(SymbolicIcons, EveryIconOurScreensNameThatAdwaitaHasIsPreRendered) {
  theme::apply();
  ASSERT_EQ(iconThemeName(), theme::kSymbolicIconTheme);
  const auto names = symbolicNamesInSources();
  // A scan that found next to nothing would leave the loop below with nothing to fail on.
  ASSERT_GT(names.size(), 20u);
  // A separate theme object, because set_custom_theme() on the default one would replace the very
  // theme under test.
  auto adwaita = Gtk::IconTheme::create();
  adwaita->set_custom_theme("Adwaita");
  auto ours = Gtk::IconTheme::get_default();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    for (int size : {16, 22, 48}) {
      if (!adwaita->lookup_icon(name, size, Gtk::IconLookupFlags(0))) continue;  // shown as missing either way
      auto info = ours->lookup_icon(name, size, Gtk::IconLookupFlags(0));
      ASSERT_TRUE(info);
      EXPECT_NE(info.get_filename().raw().find(".symbolic.png"), std::string::npos) << size << ": " << info.get_filename();
    }
  }
  EXPECT_FALSE(mapped("libpixbufloader-svg"));
}

}  // namespace
