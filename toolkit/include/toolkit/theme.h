#pragma once
// The client's look: one accent colour for primary buttons and busy
// indicators, and a font family list that covers every catalog's script.
// Applied once per screen through a style provider; widgets opt in to the
// accent look with the style classes below.

#include <gdkmm/rgba.h>
#include <gdkmm/screen.h>

#include <cstdint>
#include <string>
#include <vector>

namespace toolkit::theme {

// Colours are written as 0xAARRGGBB, as the screens' descriptions give them.
inline constexpr std::uint32_t kAccentColor = 0xFF3468EF;

inline constexpr const char* kFontFamily = "Noto Sans CJK SC";

// Style classes.
inline constexpr const char* kPrimaryButtonClass = "primary-button";
inline constexpr const char* kBusyIndicatorClass = "busy-indicator";

// Named colour that other style sheets on the same screen may use as
// @orvik_accent.
inline constexpr const char* kAccentColorName = "orvik_accent";

// The families tried after kFontFamily, in order (the first repeats it).
const std::vector<std::string>& fontFallbacks();

// kFontFamily followed by its fallbacks as a CSS font-family value; a
// family name is quoted, the generic "sans-serif" is not.
std::string fontFamilyCss();

// "rgba(r,g,b,a)" for CSS, and the same colour for drawing code.
std::string cssColor(std::uint32_t argb);
Gdk::RGBA rgba(std::uint32_t argb);

// The theme's style sheet.
std::string css();

// The icon theme of the bundle (share/icons beside the libraries' folder):
// Adwaita's symbolic icons that our screens and GTK's widgets in them ask
// for, pre-rendered to recolourable PNG, so that no SVG loader (librsvg and
// its libraries) is ever mapped for them. It inherits Adwaita for the rest.
inline constexpr const char* kSymbolicIconTheme = "orvik-symbolic";

// Installs the style sheet for every widget on the screen (the default
// screen when none is given), the input defaults below and, where the
// desktop's icon theme is the default Adwaita, the symbolic icon theme above
// in its place. Applying it again changes nothing.
void apply(const Glib::RefPtr<Gdk::Screen>& screen = {});

// What every one-line text field of the process does with text that holds
// line breaks (pasted, dropped or set): it keeps the first line that is not
// empty, so a name or password copied with its line end arrives as typed.
// Its hint (placeholder) is drawn a little smaller rather than cut when it
// is wider than the field, and stays in sight while the empty field has the
// keyboard focus. Installed by apply(); once per process.
void installInputDefaults();

// The text a one-line field keeps of text.
std::string oneLine(const std::string& text);

}  // namespace toolkit::theme
