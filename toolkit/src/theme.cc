#include "toolkit/theme.h"

#include <glibmm/fileutils.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <cstring>
#include <map>

#include "toolkit/debug_print.h"
#include "toolkit/library_folder.h"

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

std::string oneLine(const std::string& text) {
  const auto begin = text.find_first_not_of("\r\n");
  if (begin == std::string::npos) return "";
  const auto end = text.find_first_of("\r\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

namespace {

void onEntryInsert(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer) {
  const std::string inserted(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  if (inserted.find_first_of("\r\n") == std::string::npos) return;
  const std::string kept = oneLine(inserted);
  g_signal_stop_emission_by_name(editable, "insert-text");
  if (kept.empty()) return;
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(&onEntryInsert), nullptr);
  gtk_editable_insert_text(editable, kept.data(), static_cast<gint>(kept.size()), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(&onEntryInsert), nullptr);
}

// ---- hints ----
// A hint wider than its field is drawn smaller (down to kMinHintScale)
// rather than cut, and it stays in sight while the empty field has the
// focus: GTK 3 hides it then, which leaves a focused first field unnamed.

constexpr double kMinHintScale = 0.75;
const char* kHintScaleKey = "toolkit-hint-scale";

double hintScaleFor(GtkEntry* entry) {
  const char* hint = gtk_entry_get_placeholder_text(entry);
  if (!hint || !*hint || gtk_entry_get_text_length(entry) > 0) return 1;
  GdkRectangle area{};
  gtk_entry_get_text_area(entry, &area);
  if (area.width <= 1) return 1;
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(entry), hint);
  auto widthAt = [layout](double scale) {
    PangoAttrList* attrs = pango_attr_list_new();
    if (scale < 1) pango_attr_list_insert(attrs, pango_attr_scale_new(scale));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    return width;
  };
  // GTK cuts a hint a little before the end of the text area; and glyph
  // widths round to whole pixels, so a smaller size is tried until it fits.
  const int room = area.width - 4;
  const int full = widthAt(1);
  double scale = 1;
  if (full > room) {
    scale = std::max(kMinHintScale, static_cast<double>(room) / full);
    while (scale > kMinHintScale && widthAt(scale) > room) scale = std::max(kMinHintScale, scale - 0.01);
  }
  g_object_unref(layout);
  return scale;
}

double appliedHintScale(GtkEntry* entry) {
  auto* stored = static_cast<double*>(g_object_get_data(G_OBJECT(entry), kHintScaleKey));
  return stored ? *stored : 1;
}

void fitHint(GtkEntry* entry) {
  auto* stored = static_cast<double*>(g_object_get_data(G_OBJECT(entry), kHintScaleKey));
  // An entry whose attributes its owner set is left alone.
  if (!stored && gtk_entry_get_attributes(entry)) return;
  const double scale = hintScaleFor(entry);
  if (stored && std::abs(*stored - scale) < 0.005) return;
  if (!stored) {
    stored = new double(1);
    g_object_set_data_full(G_OBJECT(entry), kHintScaleKey, stored, [](gpointer p) { delete static_cast<double*>(p); });
  }
  *stored = scale;
  PangoAttrList* attrs = nullptr;
  if (scale < 1) {
    attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_scale_new(scale));
  }
  gtk_entry_set_attributes(entry, attrs);
  if (attrs) pango_attr_list_unref(attrs);
}

void fitHintLater(GtkEntry* entry) {
  if (g_object_get_data(G_OBJECT(entry), "toolkit-hint-pending")) return;
  g_object_set_data(G_OBJECT(entry), "toolkit-hint-pending", GINT_TO_POINTER(1));
  // Not in the middle of a size allocation.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* e = GTK_ENTRY(data);
        g_object_set_data(G_OBJECT(e), "toolkit-hint-pending", nullptr);
        if (!gtk_widget_in_destruction(GTK_WIDGET(e))) fitHint(e);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(entry), g_object_unref);
}

gboolean drawFocusedHint(GtkWidget* widget, cairo_t* cr, gpointer) {
  auto* entry = GTK_ENTRY(widget);
  const char* hint = gtk_entry_get_placeholder_text(entry);
  if (!gtk_widget_has_focus(widget) || !hint || !*hint || gtk_entry_get_text_length(entry) > 0) return FALSE;
  GdkRectangle area{};
  gtk_entry_get_text_area(entry, &area);
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, hint);
  if (const double scale = appliedHintScale(entry); scale < 1) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_scale_new(scale));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  const bool rtl = gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL;
  const double x = rtl ? area.x + area.width - width : area.x;
  GdkRGBA color;
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &color);
  cairo_save(cr);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha * 0.5);
  cairo_move_to(cr, x, area.y + (area.height - height) / 2.0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
  return FALSE;
}

gboolean onWidgetRealize(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (GTK_IS_ENTRY(object) && !g_object_get_data(object, "toolkit-one-line")) {
    g_object_set_data(object, "toolkit-one-line", GINT_TO_POINTER(1));
    g_signal_connect(object, "insert-text", G_CALLBACK(&onEntryInsert), nullptr);
    auto later = +[](GObject* o) { fitHintLater(GTK_ENTRY(o)); };
    g_signal_connect_after(object, "size-allocate", G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, gpointer) {
                             fitHintLater(GTK_ENTRY(w));
                           }),
                           nullptr);
    g_signal_connect_after(object, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) { fitHintLater(GTK_ENTRY(e)); }),
                           nullptr);
    g_signal_connect_after(object, "notify::placeholder-text",
                           G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) { fitHintLater(GTK_ENTRY(o)); }), nullptr);
    g_signal_connect_after(object, "draw", G_CALLBACK(&drawFocusedHint), nullptr);
    later(object);
  }
  return TRUE;  // stays installed
}

}  // namespace

void installInputDefaults() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Every entry, whoever made it, on its way to the screen.
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, &onWidgetRealize, nullptr, nullptr);
}

namespace {

// share/icons of the bundle: beside the folder that holds this library
// (app/lib, or lib/ of an installed bundle).
std::string bundleIconDir() {
  const std::string lib = libraryFolderOf(reinterpret_cast<const void*>(&bundleIconDir));
  return lib.empty() ? lib : lib + "/../share/icons";
}

void installSymbolicIcons(const Glib::RefPtr<Gdk::Screen>& screen) {
  // The pre-rendered icons are Adwaita's own, so the screen looks the same;
  // an icon theme the user chose keeps its say over the icons.
  GtkSettings* settings = gtk_settings_get_for_screen(screen->gobj());
  gchar* current = nullptr;
  g_object_get(settings, "gtk-icon-theme-name", &current, nullptr);
  const bool adwaita = !current || std::strcmp(current, "Adwaita") == 0;
  g_free(current);
  if (!adwaita) return;
  const std::string dir = bundleIconDir();
  if (dir.empty() || !Glib::file_test(dir + "/" + kSymbolicIconTheme + "/index.theme", Glib::FILE_TEST_EXISTS)) {
    debugPrint("theme: no pre-rendered icons beside the libraries; icons come from the system theme");
    return;
  }
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_for_screen(screen->gobj()), dir.c_str());
  g_object_set(settings, "gtk-icon-theme-name", kSymbolicIconTheme, nullptr);
}

}  // namespace

void apply(const Glib::RefPtr<Gdk::Screen>& screen) {
  installInputDefaults();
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
  installSymbolicIcons(target);
}

}  // namespace toolkit::theme
