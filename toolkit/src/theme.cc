#include "toolkit/theme.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include <cstdio>
#include <map>

#include "toolkit/debug_print.h"

namespace toolkit::theme {

const std::vector<std::string>& fontFallbacks() {
  static const std::vector<std::string> names = {
      "Noto Sans CJK SC",  "Noto Sans CJK",     "Source Han Sans SC", "Source Han Sans CN",
      "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback", "AR PL UMing CN",
      "AR PL UKai CN",     "STSong",            "SimSun",             "sans-serif",
  };
  return names;
}

std::string fontFamilyCss() {
  std::vector<std::string> families{kFontFamily};
  for (const auto& f : fontFallbacks())
    if (f != kFontFamily) families.push_back(f);
  std::string out;
  for (const auto& f : families) {
    if (!out.empty()) out += ", ";
    // A quoted "sans-serif" would ask for a family of that name instead of
    // the generic alias.
    out += f == "sans-serif" ? f : "\"" + f + "\"";
  }
  return out;
}

std::string cssColor(std::uint32_t argb) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3g)", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF,
                ((argb >> 24) & 0xFF) / 255.0);
  return buf;
}

Gdk::RGBA rgba(std::uint32_t argb) {
  Gdk::RGBA c;
  c.set_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
             ((argb >> 24) & 0xFF) / 255.0);
  return c;
}

std::string css() {
  const std::string accent = cssColor(kAccentColor);
  const std::string primary = std::string(".") + kPrimaryButtonClass;
  const std::string busy = std::string(".") + kBusyIndicatorClass;
  std::string s;
  s += "@define-color " + std::string(kAccentColorName) + " " + accent + ";\n";
  s += "* { font-family: " + fontFamilyCss() + "; }\n";
  // The stock button look is a gradient with borders and shadows; all of it
  // has to go for a flat accent fill.
  s += "button" + primary + " { background-image: none; background-color: " + accent +
       "; border-color: " + accent + "; color: white; text-shadow: none; box-shadow: none; }\n";
  s += "button" + primary + ":hover { background-color: shade(" + accent + ", 1.08); }\n";
  s += "button" + primary + ":active { background-color: shade(" + accent + ", 0.9); }\n";
  s += "button" + primary + ":disabled { background-color: alpha(" + accent +
       ", 0.6); border-color: transparent; color: white; }\n";
  s += "button" + primary + " label { color: white; }\n";
  // A busy primary button shows a small white circle on its accent fill.
  s += "button" + primary + " spinner { color: white; }\n";
  // The control that has the keyboard focus shows it plainly once the
  // keyboard is in use (GTK draws outlines only then): the stock dashed line
  // in a faint text colour is lost on flat and link-like buttons.
  s += "button:focus, checkbutton:focus, radiobutton:focus, switch:focus { outline-style: solid; outline-width: "
       "2px; outline-offset: 1px; outline-color: alpha(" + accent + ", 0.85); -gtk-outline-radius: 6px; }\n";
  s += "button" + primary + ":focus { outline-color: alpha(" + accent + ", 0.7); outline-offset: 2px; }\n";
  s += "spinner" + busy + " { color: " + accent + "; }\n";
  s += "progressbar" + busy + " progress { background-image: none; background-color: " + accent +
       "; border-color: " + accent + "; }\n";
  return s;
}

void apply(const Glib::RefPtr<Gdk::Screen>& screen) {
  auto target = screen ? screen : Gdk::Screen::get_default();
  if (!target) {
    debugPrint("theme: no screen to apply the theme to");
    return;
  }
  static std::map<GdkScreen*, Glib::RefPtr<Gtk::CssProvider>> applied;
  if (applied.count(target->gobj())) return;
  auto provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(css());
  } catch (const Glib::Error& e) {
    debugPrint("theme: style sheet rejected: " + std::string(e.what()));
    return;
  }
  Gtk::StyleContext::add_provider_for_screen(target, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  applied[target->gobj()] = provider;
}

}  // namespace toolkit::theme
